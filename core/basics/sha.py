"""SHA-256 for engine steps that start often and hash little.

hashlib's SHA-256 loads OpenSSL, which costs an engine start more than
hashing a small file; CPython's built-in SHA-256 gives the same digests
without it and is used up to ``SMALL_FILE_BYTES``.
"""

import os

try:
    from _sha256 import sha256 as _builtin_sha256  # CPython up to 3.11
except ImportError:
    try:
        from _sha2 import sha256 as _builtin_sha256  # CPython 3.12 on
    except ImportError:
        _builtin_sha256 = None

SMALL_FILE_BYTES = 8 * 1024 * 1024
CHUNK = 65536


def sha256(data=b""):
    """A SHA-256 hash object."""
    if _builtin_sha256 is not None:
        return _builtin_sha256(data)
    import hashlib

    return hashlib.sha256(data)


def file_sha256(path):
    """(lowercase hex digest, size in bytes) of a file's content."""
    with open(path, "rb") as f:
        if os.fstat(f.fileno()).st_size > SMALL_FILE_BYTES:
            import hashlib

            h = hashlib.sha256()
        else:
            h = sha256()
        size = 0
        while chunk := f.read(CHUNK):
            h.update(chunk)
            size += len(chunk)
    return h.hexdigest(), size
