"""``analyze``: the case's anomalies.

    core.cli --db DB [--vault-root ROOT] analyze --case-id ID --mode rules|llm
             [--event-stream] [--config-stdin]

- ``--mode rules``: the rules of ``core.case_rules.analysis_rules`` (no model).
- ``--mode llm``: the model pass of ``core.case_analysis.analysis_model``; the
  configuration (``vlm``, ``options.workers``, ``options.thinking``) comes
  on standard input with ``--config-stdin``.

The pass's anomalies replace that mode's earlier ones in one transaction
(``core.case_rules.anomalies``). With ``--event-stream`` progress lines (``message``,
``done``, ``total``, ``total_tokens``) come first; the last line is the
counts, with a ``message`` when streaming. A failure exits 1 with one line on standard error.
"""

import sys

from core.basics.registry import emit, read_config_stdin, subcommand
from core.basics.vault import open_vault


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--mode", default="rules")
    parser.add_argument("--event-stream", action="store_true")
    parser.add_argument("--config-stdin", action="store_true")


def model_run(args, name, run_rules, run_model):
    """The body shared by ``extract`` and ``analyze`` in either mode."""
    if not args.db:
        print(f"{name}: --db is required", file=sys.stderr)
        return 2
    if args.mode not in ("rules", "llm"):
        print(f"{name}: unknown mode {args.mode!r}; use rules or llm", file=sys.stderr)
        return 2
    config = read_config_stdin() if args.config_stdin else {}
    if args.mode == "llm" and not config:
        print(f"{name}: --mode llm needs the model configuration on standard input (--config-stdin)", file=sys.stderr)
        return 2
    progress = emit if args.event_stream else (lambda line: None)
    conn = open_vault(args.db)
    try:
        if args.mode == "rules":
            stats = run_rules(conn, args.case_id, progress)
        else:
            stats = run_model(conn, args.case_id, config, progress)
    except LookupError as exc:
        print(f"{name}: {exc}", file=sys.stderr)
        return 1
    except Exception as exc:  # noqa: BLE001 - a model failure is one plain line
        if type(exc).__name__ != "RunnerError":
            raise
        print(f"{name}: {exc.message}", file=sys.stderr)
        return 1
    finally:
        conn.close()
    if args.event_stream:  # the last line says what the pass did, beside its counts
        found = stats.get("anomalies")
        stats = dict(stats, message=f"体检完成：{found} 个异常" if isinstance(found, int) else "抽取完成")
    emit(stats)
    return 0


@subcommand("analyze", add_arguments)
def run(args):
    from core.case_analysis import case_passes

    return model_run(args, "analyze", case_passes.analyze_rules, case_passes.analyze_llm)
