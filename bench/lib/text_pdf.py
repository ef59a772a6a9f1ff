"""A PDF with a text layer on every page, written by hand (no library)."""


def _escape(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def _column(x, size, lines):
    return f"BT /F1 {size} Tf {size + 3} TL {x} 780 Td " + " ".join(f"({_escape(l)}) Tj T*" for l in lines) + " ET"


def text_pdf(page_lines, columns_x=None):
    """The bytes of a PDF whose page i shows the lines page_lines[i]; with
    ``columns_x``, page_lines[i] holds one list of lines per column, set
    side by side at those left edges in a smaller type."""
    n = len(page_lines)
    font = 3 + 2 * n
    objects = ["<< /Type /Catalog /Pages 2 0 R >>",
               "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(f"{3 + 2 * i} 0 R" for i in range(n)), n)]
    for i, lines in enumerate(page_lines):
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                       f"/Resources << /Font << /F1 {font} 0 R >> >> /Contents {4 + 2 * i} 0 R >>")
        if columns_x:
            body = " ".join(_column(x, 9, col) for x, col in zip(columns_x, lines))
        else:
            body = _column(56, 11, lines)
        objects.append(f"<< /Length {len(body)} >>\nstream\n{body}\nendstream")
    objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, obj in enumerate(objects, start=1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n{obj}\nendobj\n".encode("latin-1")
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    out += b"".join(f"{o:010d} 00000 n \n".encode() for o in offsets)
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return bytes(out)
