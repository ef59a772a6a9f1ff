"""The case chat agent: ``python3 -m core.chat_agent --config-stdin``
(``core.retrieval.chat_agent``)."""

import sys

from core.retrieval.chat_agent import main

if __name__ == "__main__":
    sys.exit(main())
