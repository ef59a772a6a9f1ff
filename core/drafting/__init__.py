"""Word documents and drafts: the Word writer (legal_docx) and its command line
(docx_command), Markdown read into blocks (markdown_blocks), meeting minutes
(meeting_minutes), deliverables (deliverables) and their formal checks
(deliverable_lint)."""
