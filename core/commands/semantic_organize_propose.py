"""``semantic-organize-propose``: a semantic organization plan of a case,
kept as the case's saved plan.

    core.cli --db DB --vault-root ROOT semantic-organize-propose --case-id ID --config-stdin

Standard input: {mode, instruction, profile, lang, side, minimal} and, when
the application resolved an endpoint, {vlm, options}. ``profile``, ``lang``,
``side`` and ``minimal`` choose the filing scheme's folders as they do for
``filing-propose``. ``mode`` "rules"
(or no ``vlm``) plans by rules; "llm" asks the model and a failing call
exits 1; any other mode ("auto") asks the model and, when the call fails,
plans by rules and says so in ``fallback`` {reason}.

Prints {case_id, mode (the one used: "llm" or "rules"), requested_mode,
fallback, plan: {profile, lang, side, minimal, folders: [{key, display}],
items: [{doc_id, title, canonical_title, folder_key, folder (its name on
disk), summary, version_of, similarity, order, source}]},
total_tokens}. The plan replaces the case's row of
``case_semantic_plans``. An unknown case exits 1.
"""

import sys

from core.basics.registry import emit, read_config_stdin, subcommand
from core.basics.vault import open_vault, write_transaction
from core.filing import dossier, semantic_plan
from core.intake.transcribe import RunnerError


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--config-stdin", action="store_true")


def _text(config, key, default):
    value = config.get(key)
    return value if isinstance(value, str) else default


def propose(conn, case_id, config):
    dossier.require_case(conn, case_id)
    requested = _text(config, "mode", "auto")
    instruction = _text(config, "instruction", "")
    choices = semantic_plan.Choices(_text(config, "lang", "zh"), config.get("minimal") is True,
                                    _text(config, "side", ""), _text(config, "profile", None))
    docs = dossier.load_documents(conn, case_id)
    use_model = requested != "rules" and isinstance(config.get("vlm"), dict)
    fallback, plan, tokens = None, None, 0
    if use_model:
        try:
            plan, tokens = semantic_plan.make_plan(docs, choices, instruction, config)
        except RunnerError as exc:
            if requested == "llm":
                raise
            fallback = {"reason": exc.message}
    if plan is None:
        plan, tokens = semantic_plan.make_plan(docs, choices, instruction)
    mode = "llm" if use_model and fallback is None else "rules"
    with write_transaction(conn):
        semantic_plan.save(conn, case_id, instruction, mode, plan, tokens)
    return {"case_id": case_id, "mode": mode, "requested_mode": requested, "fallback": fallback, "plan": plan,
            "total_tokens": tokens}


@subcommand("semantic-organize-propose", add_arguments)
def run(args):
    config = read_config_stdin() if args.config_stdin else {}
    conn = open_vault(args.db)
    try:
        answer = propose(conn, args.case_id, config)
    except RunnerError as exc:
        print(f"semantic-organize-propose: {exc.message}", file=sys.stderr)
        return 1
    finally:
        conn.close()
    emit(answer)
    return 0
