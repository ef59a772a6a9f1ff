"""Reading the case vault to answer questions: read-only queries (query), the
built-in text embedder (semantic) and the case chat agent (chat_agent)."""
