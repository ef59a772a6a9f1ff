"""Tessorin document engine.

The modules here are its entry points, run or read by the application at
fixed paths (cli, chat_agent, model_probe, mcp_server, legal_docx,
court_live_worker, query, semantic, redaction, court_phonetics,
zip_extract); each imports its code from a package:
- basics: what every engine process shares
- models: calls to model services
- intake: evidence coming in
- courtroom: live speech of hearings and meetings
- retrieval: reading the case vault to answer questions
- redacting: reversible redaction
- mcp_service: the engine's MCP server
- case_rules: what fixed rules read out of a case
- case_analysis: a case's analysis passes and its report
- filing: a case's documents in the lawyer's folders
- drafting: Word documents and drafts
- commands: the sub-commands of core.cli.
"""
