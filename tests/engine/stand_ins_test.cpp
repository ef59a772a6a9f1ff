// What the engine's often-started steps use in place of heavier standard
// modules must give exactly what those modules give: core/basics/jsonlite.py
// against json (run folders and answers are read by the application and by
// other engine versions), the rules' date check against datetime.
#include <gtest/gtest.h>

#include "proc_util/io.h"
#include "proc_util/process.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

namespace {

// Runs `script` with the engine's source on the path; its standard output.
std::string run_engine_python(const std::string& script) {
  proc_util::Command cmd(testsupport::ScriptedEngine::python());
  // With -c, the argument after the script arrives as sys.argv[1], so the path needs no quoting
  // inside the Python code. Index 0 puts the engine's source ahead of installed modules of the
  // same name.
  cmd.args = {"-c", "import sys\nsys.path.insert(0, sys.argv[1])\n" + script, testsupport::source_dir().string()};
  cmd.in = proc_util::Stdio::Null;
  cmd.out = cmd.err = proc_util::Stdio::Pipe;
  auto child = proc_util::spawn(cmd);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  // ASSERT macros need a void function, so a failed start is recorded by the EXPECT above and the
  // function leaves here. The empty result would read as "no differences"; the recorded failure is
  // what keeps the test from passing.
  if (!child) return {};
  auto out = proc_util::collect(*child, "");
  // An uncaught Python exception ends the script with a non-zero status, and its traceback from
  // standard error becomes the failure message.
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  return out ? out->out : std::string();
}

// Both modules write each value under 16 settings (2 x 4 x 2), and a line is printed per mismatch.
// Errors are compared by type name alone, as for the tuple key or the set. True equals 1 in
// Python, so that dict holds one entry for both: key 1 with the value "bool".
TEST(EngineStandIns, JsonWritesWhatJsonWritesCompactAndIndented) {
  const std::string differences = run_engine_python(R"PY(
import json
from core.basics import jsonlite
values = [
    {}, [], (), {"a": []}, {"a": {}}, [[]], [{}], "plain", 3, None, 10**30, -0.0, 1e100,
    {"run_config": {"input": "/案卷/借条.txt", "runner": "office-parsing", "pages": None},
     "status": "done", "pages": 1, "blocks": 3, "elapsed_ms": 12},
    [1, 2.5, float("nan"), float("inf"), -float("inf"), True, False, None, "é\u2028\"\\\n\x00\x1f"],
    {1: "int", 2.5: "float", True: "bool", None: "null", "z": [[], [{}], [[1]]]},
    {"b": 1, "a": {"d": 2, "c": [3, {"y": 1, "x": 2}]}}, (1, (2, [3])), {"\ud800": "lone surrogate"},
    {("tuple",): "key"}, {"x": {1, 2}},
]
def outcome(f):
    try:
        return f()
    except (TypeError, ValueError) as exc:
        return type(exc).__name__
for v in values:
    for ascii_only in (True, False):
        for indent in (None, 0, 2, 4):
            for sort_keys in (False, True):
                args = dict(ensure_ascii=ascii_only, indent=indent, sort_keys=sort_keys)
                want = outcome(lambda: json.dumps(v, **args))
                got = outcome(lambda: jsonlite.dumps(v, **args))
                if want != got:
                    print(repr(v)[:60], args, repr(want)[:80], repr(got)[:80])
)PY");
  EXPECT_EQ(differences, "");
}

// Results are compared as repr text, since NaN does not equal itself. For a failure the text holds
// the error's type, its message with the position, and the bare msg. An exception other than a
// ValueError ends the script and fails the run.
TEST(EngineStandIns, JsonReadsWhatJsonReadsAndFailsWithItsMessages) {
  const std::string differences = run_engine_python(R"PY(
import json
from core.basics import jsonlite
texts = ['{"a": [1, 2.5, null, true]}', ' \n[]\t', '"x"', '1e400', 'NaN', '-Infinity', '{"a": 1}{"b": 2}',
         '', '   ', '{"a": }', '[1,]', '\ufeff{}', '{"a": "\\ud800"}', '"\x00"', '{"k": "v"} x', b'{"b": "\xc3\xa9"}']
def outcome(f):
    try:
        return repr(f())
    except ValueError as exc:
        return type(exc).__name__ + ": " + str(exc) + " | " + str(getattr(exc, "msg", ""))
for t in texts:
    want, got = outcome(lambda: json.loads(t)), outcome(lambda: jsonlite.loads(t))
    if want != got:
        print(repr(t), want, got)
)PY");
  EXPECT_EQ(differences, "");
}

// Days run from -1 to 33 and months from -1 to 14, so both ends of each range are crossed. 1900
// and 100 are not leap years, 2000 and 400 are; years 0 and 10000 lie outside datetime's range. A
// date without a day is judged as the first of its month.
TEST(EngineStandIns, RulesDateCheckAgreesWithDatetime) {
  const std::string differences = run_engine_python(R"PY(
import datetime
from core.case_rules.entity_rules import find_dates, valid_date
def exists(*date):
    try:
        datetime.date(*date)
        return True
    except ValueError:
        return False
years = list(range(1896, 2105)) + [-4, 0, 1, 4, 100, 400, 9999, 10000]
for y in years:
    for m in range(-1, 15):
        for d in range(-1, 34):
            if valid_date(y, m, d) != exists(y, m, d):
                print(y, m, d)
        if valid_date(y, m) != exists(y, m, 1):
            print(y, m)
# Through the rules: leap days, month ends and impossible dates.
got = [d[3] for d in find_dates("2000年2月29日 1900-02-29 2024/2/29 2023.2.29 2023-04-31 2023-12-31 2099年2月")]
if got != ["2000-02-29", "2024-02-29", "2023-12-31", "2099-02"]:
    print(got)
)PY");
  EXPECT_EQ(differences, "");
}

}  // namespace
