"""The meeting minutes ("会谈笔录") Word document of a recorded client
meeting, written with the court-standard layout of core.drafting.legal_docx.

Input (one JSON object): case_name, case_number, started_at, ended_at,
duration_display, location, lawyer_name, law_firm, client_names (list),
audio_filename, utterances (list of {offset_sec, speaker_label, text,
starred, lawyer_note}); every key optional, unknown keys ignored.
"""

MAX_INPUT_BYTES = 64 << 20
TITLE = "会谈笔录"


def _text(value):
    return "" if value is None else str(value).strip()


def _clock(offset):
    try:
        seconds = max(0, int(float(offset)))
    except (TypeError, ValueError):
        seconds = 0
    hours, rest = divmod(seconds, 3600)
    stamp = f"{rest // 60:02d}:{rest % 60:02d}"
    return f"{hours}:{stamp}" if hours else stamp


def utterance_line(item):
    """One utterance as "[mm:ss] speaker：text ★（备注：note）"."""
    if not isinstance(item, dict):
        return f"[00:00] 与会人：{_text(item)}"
    speaker = _text(item.get("speaker_label")) or "与会人"
    line = f"[{_clock(item.get('offset_sec'))}] {speaker}：{_text(item.get('text'))}"
    if item.get("starred") is True:
        line += " ★"
    note = _text(item.get("lawyer_note"))
    if note:
        line += f"（备注：{note}）"
    return line


def header_rows(data):
    clients = data.get("client_names")
    clients = "、".join(_text(c) for c in clients if _text(c)) if isinstance(clients, list) else ""
    started, ended = _text(data.get("started_at")), _text(data.get("ended_at"))
    rows = [("案件名称", _text(data.get("case_name"))), ("案号", _text(data.get("case_number"))),
            ("会谈时间", f"{started} 至 {ended}" if ended else started),
            ("时长", _text(data.get("duration_display"))), ("地点", _text(data.get("location"))),
            ("承办律师", _text(data.get("lawyer_name"))), ("律师事务所", _text(data.get("law_firm"))),
            ("委托人", clients), ("录音文件", _text(data.get("audio_filename")))]
    return [[name, value] for name, value in rows if value]


def render(data):
    """The minutes document of `data` (a dict)."""
    from core.drafting import legal_docx

    doc = legal_docx.new_document()
    legal_docx.add_title(doc, TITLE)
    rows = header_rows(data)
    if rows:
        legal_docx.add_table(doc, ["项目", "内容"], rows)
    legal_docx.add_heading(doc, "会谈内容", 2)
    utterances = data.get("utterances")
    utterances = utterances if isinstance(utterances, list) else []
    for item in utterances:
        legal_docx.add_paragraph(doc, utterance_line(item), indent=False)
    if not utterances:
        legal_docx.add_paragraph(doc, "（无发言记录）", indent=False)
    for line in ("", "委托人（签字）：＿＿＿＿＿＿    日期：＿＿＿＿＿＿",
                 "承办律师（签字）：＿＿＿＿＿＿    日期：＿＿＿＿＿＿"):
        legal_docx.add_paragraph(doc, line, indent=False)
    return doc
