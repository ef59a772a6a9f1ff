"""Reversible redaction: the dictionary and its matching (redaction), finders
of sensitive text (sensitive_finders), the scan (redaction_scan), the
redacted export (redaction_export), where the sub-commands write
(redaction_output) and restoring (redaction_restore)."""
