"""Deliverable sub-commands: outline, draft, revision and lint of a case's
legal documents, and their export as court-standard Word files.

    core.cli --db DB --vault-root ROOT deliverable-outline --case-id C --config-stdin
    core.cli ... deliverable-draft   --case-id C --deliverable-id D --config-stdin
    core.cli ... deliverable-revise  --case-id C --deliverable-id D --config-stdin
    core.cli ... deliverable-lint    --case-id C --config-stdin
    core.cli ... deliverable-export-docx     --deliverable-id D --output PATH --config-stdin
    core.cli ... deliverable-export-markdown --case-id C --output PATH --config-stdin

Standard input (one JSON object; its keys are never printed):
- outline, draft, revise: ``vlm`` {provider, model, base_url, api_key},
  ``options`` {thinking}, ``lawyer_profile``, ``params``. The outline's
  params are an object naming ``doc_kind`` (one of the eight kinds); any
  other members, and the draft's params whatever they are, reach the model
  as the lawyer's requirements. The revision's params are {instruction}.
  ``thinking`` "enabled" asks the model to think (``enable_thinking``);
  otherwise nothing is asked, except that DashScope (Qwen) services are
  told ``enable_thinking: false`` outright.
- lint: {doc_kind, content_markdown, table_rows}.
- export-docx: {lawyer_profile}; export-markdown: {doc_kind, title,
  content_markdown, lawyer_profile}.

Answers (one JSON object on standard output):
- outline: {doc_kind, outline: {title, sections: [{heading, points}]},
  model_id, total_tokens}; nothing is stored.
- draft, revise: the new version, stored as the next version of the named
  deliverable's case and kind (its settings copied, the model's Markdown as
  content, status "draft", model_id and total_tokens of the answer), in the
  application's DeliverableRecord shape; the named row is never changed.
- lint: {doc_kind, passed, issues: [{rule, severity, message, line}]}
  (rules in ``core.drafting.deliverable_lint``).
- export-docx, export-markdown: {output_path, size_bytes, title, doc_kind,
  paragraphs, tables}. The file is written beside the target and renamed
  over it; inside one of the case's folders it is listed in that folder's
  ``.tessorin-manifest.json``.

Refused, with nothing written: a draft or revision of a deliverable that
does not exist or belongs to another case, an export of an unknown
deliverable, a relative output path, the vault database and its companion
files, the data root's own dot-files. Failures exit 1 with one line on
standard error naming the cause (a model service by host and status).
"""

import sys

from core.basics import errors
from core.basics.registry import emit, read_config_stdin, subcommand
from core.basics.vault import open_vault
from core.drafting import deliverables as dlv
from core.drafting.deliverable_lint import lint
from core.filing import manifest
from core.intake.transcribe import RunnerError
from core.models import model_http

OUTLINE_MAX_TOKENS = 2000
DRAFT_MAX_TOKENS = 8000
# A longer text cannot be sent whole and answered whole in one request.
MAX_REVISE_CHARS = 60000


def _case_args(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--config-stdin", action="store_true")


def _record_args(parser):
    _case_args(parser)
    parser.add_argument("--deliverable-id", required=True)


def _export_args(parser):
    parser.add_argument("--deliverable-id", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--config-stdin", action="store_true")


def _markdown_export_args(parser):
    _case_args(parser)
    parser.add_argument("--output", required=True)


def _run(name, body, args, needs_vault=True):
    """Runs one sub-command: configuration in, one JSON answer out, or one
    line on stderr and exit 1."""
    try:
        config = read_config_stdin() if args.config_stdin else {}
        if not needs_vault:
            answer = body(None, config, args)
        else:
            if not args.db:
                raise dlv.DeliverableError("--db is required")
            conn = open_vault(args.db)
            try:
                answer = body(conn, config, args)
            finally:
                conn.close()
    except RunnerError as exc:
        print(f"{name}: {exc.message}", file=sys.stderr)
        return 1
    except errors.WriteFailed as exc:
        return errors.report_failure(exc)
    except (dlv.DeliverableError, ValueError, OSError) as exc:
        print(f"{name}: {exc}", file=sys.stderr)
        return 1
    emit(answer)
    return 0


def _outline(conn, config, args):
    params = config.get("params")
    doc_kind = params.get("doc_kind") if isinstance(params, dict) else None
    if not isinstance(doc_kind, str):
        raise dlv.DeliverableError("params must be an object naming doc_kind")
    dlv.kind_name(doc_kind)
    extra = {k: v for k, v in params.items() if k != "doc_kind"}
    chat = dlv.messages(dlv.template_text(doc_kind), dlv.case_brief(conn, args.case_id),
                        dlv.lawyer_line(config.get("lawyer_profile")), dlv.params_text(extra),
                        "请先为这份文书拟定大纲。" + dlv.OUTLINE_ASK)
    answer = model_http.ask_configured(config, chat, OUTLINE_MAX_TOKENS)
    return {"doc_kind": doc_kind, "outline": dlv.parse_outline(answer.text), "model_id": answer.model,
            "total_tokens": answer.total_tokens}


def _store_answer(conn, row, answer):
    text = model_http.strip_fence(answer.text)
    if not text:
        raise dlv.DeliverableError("the model answered an empty document")
    return dlv.insert_version(conn, row, text, answer.model, answer.total_tokens)


def _draft(conn, config, args):
    row = dlv.record_of_case(conn, args.case_id, args.deliverable_id)
    doc_kind = row[dlv.RECORD_COLUMNS.index("doc_kind")]
    chat = dlv.messages(dlv.template_text(doc_kind), dlv.record_text(row), dlv.case_brief(conn, args.case_id),
                        dlv.lawyer_line(config.get("lawyer_profile")), dlv.params_text(config.get("params")),
                        dlv.DRAFT_ASK)
    return _store_answer(conn, row, model_http.ask_configured(config, chat, DRAFT_MAX_TOKENS))


def _revise(conn, config, args):
    row = dlv.record_of_case(conn, args.case_id, args.deliverable_id)
    params = config.get("params")
    instruction = params.get("instruction") if isinstance(params, dict) else None
    if not isinstance(instruction, str) or not instruction.strip():
        raise dlv.DeliverableError("the revision needs an instruction")
    content = row[dlv.RECORD_COLUMNS.index("content_markdown")]
    if not (content or "").strip():
        raise dlv.DeliverableError("the deliverable has no text to revise yet; draft it first")
    if len(content) > MAX_REVISE_CHARS:
        raise dlv.DeliverableError(f"the deliverable is longer than {MAX_REVISE_CHARS} characters, too long to revise at once")
    doc_kind = row[dlv.RECORD_COLUMNS.index("doc_kind")]
    chat = dlv.messages(dlv.template_text(doc_kind), dlv.record_text(row), dlv.case_brief(conn, args.case_id),
                        f"修改要求：{instruction.strip()}", dlv.REVISE_ASK, "当前文书：\n" + content)
    return _store_answer(conn, row, model_http.ask_configured(config, chat, DRAFT_MAX_TOKENS))


def _lint(conn, config, args):
    return lint(config.get("doc_kind"), config.get("content_markdown"), config.get("table_rows"))


def _export(conn, args, case_id, doc_kind, title, content, table_rows, lawyer_profile):
    from core.drafting import legal_docx  # python-docx loads only for a Word file

    target = legal_docx.check_output_path(args.output, args.db, args.vault_root)
    doc = legal_docx.render_document(title, content, table_rows, lawyer_profile)
    size = legal_docx.save_docx(doc, target)
    try:
        manifest.record_if_in_case_folder(conn, case_id, target, kind="deliverable", doc_kind=doc_kind)
    except OSError as exc:
        print(f"warning: the export was not listed in its folder's manifest: {exc}", file=sys.stderr)
    return {"output_path": args.output, "size_bytes": size, "title": title, "doc_kind": doc_kind,
            "paragraphs": len(doc.paragraphs), "tables": len(doc.tables)}


def _export_docx(conn, config, args):
    row = dlv.read_record(conn, args.deliverable_id)
    if row is None:
        raise dlv.DeliverableError(f"deliverable {args.deliverable_id!r} does not exist")
    r = dlv.record_json(row)
    return _export(conn, args, r["case_id"], r["doc_kind"], r["title"], r["content_markdown"], r["table_rows"],
                   config.get("lawyer_profile"))


def _export_markdown(conn, config, args):
    title = config.get("title")
    content = config.get("content_markdown")
    if not isinstance(title, str) or not isinstance(content, str):
        raise dlv.DeliverableError("title and content_markdown must be texts")
    return _export(conn, args, args.case_id, str(config.get("doc_kind") or ""), title, content, None,
                   config.get("lawyer_profile"))


for _name, _add, _body in (("deliverable-outline", _case_args, _outline),
                           ("deliverable-draft", _record_args, _draft),
                           ("deliverable-revise", _record_args, _revise),
                           ("deliverable-lint", _case_args, _lint),
                           ("deliverable-export-docx", _export_args, _export_docx),
                           ("deliverable-export-markdown", _markdown_export_args, _export_markdown)):
    subcommand(_name, _add)(lambda args, _n=_name, _b=_body: _run(_n, _b, args, needs_vault=_b is not _lint))
