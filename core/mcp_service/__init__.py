"""The engine's MCP server: the conversation and its tools (mcp_protocol), the
HTTP transport (mcp_http), its audit log (mcp_audit) and the command line
(mcp_server)."""
