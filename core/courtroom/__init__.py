"""Live speech of hearings and meetings: the live worker (court_live_worker),
hot-word matching (court_phonetics) and a case's hot-words (case_hotwords)."""
