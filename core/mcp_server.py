"""The engine's MCP server, run by path: ``python3 core/mcp_server.py --db DB
[--transport http ...]`` (``core.mcp_service.mcp_server`` gives the command
lines)."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from core.mcp_service.mcp_server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
