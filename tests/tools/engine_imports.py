"""Checks, without running it, how the document engine's modules import one
another: every import of ``core`` (at module level or inside a function)
names a module that exists and a name that module binds; no module imports
one that imports it back, directly or through others; no package under
``core/`` shares its name with a module beside it or with a standard or
installed top-level module (scripts run by path put ``core/`` first on the
import path); and at most MAX_TOP_MODULES modules stand directly in
``core/``. Prints each fault; exits 1 when there is one.

    python3 -B tests/tools/engine_imports.py [ROOT]
"""

import ast
import importlib.util
import pathlib
import sys

MAX_TOP_MODULES = 20


class Module:
    def __init__(self, name, path):
        self.name, self.path = name, path
        self.tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
        self.is_package = path.name == "__init__.py"

    def bound_names(self):
        """Names bound at module level (None: a star import binds any)."""
        names = set()
        stack = list(self.tree.body)
        while stack:
            node = stack.pop()
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                names.add(node.name)
            elif isinstance(node, (ast.Import, ast.ImportFrom)):
                for alias in node.names:
                    if alias.name == "*":
                        return None
                    names.add(alias.asname or alias.name.split(".")[0])
            elif isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                names.update(n.id for t in targets for n in ast.walk(t) if isinstance(n, ast.Name))
            elif isinstance(node, (ast.If, ast.Try, ast.With)):
                for field in ("body", "orelse", "finalbody", "handlers"):
                    stack.extend(getattr(node, field, []))
            elif isinstance(node, ast.ExceptHandler):
                stack.extend(node.body)
        return names


def load_modules(root):
    modules = {}
    for path in sorted((root / "core").rglob("*.py")):
        if "__pycache__" in path.parts:
            continue
        parts = list(path.relative_to(root).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        modules[".".join(parts)] = Module(".".join(parts), path)
    for path in sorted((root / "engines").rglob("*.py")):
        if "__pycache__" not in path.parts:
            modules["engines:" + str(path.relative_to(root))] = Module(str(path.relative_to(root)), path)
    return modules


def enclosing_functions(tree):
    """{import node: name of the function it is inside, or None}."""
    where = {}

    def visit(node, function):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.Import, ast.ImportFrom)):
                where[child] = function
            inner = child.name if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)) else function
            visit(child, inner)

    visit(tree, None)
    return where


def imports_of(module, modules):
    """[(target module, line, function or None, fault or None)] of the
    module's imports of ``core``, each parent package included."""
    found = []
    for node, function in enclosing_functions(module.tree).items():
        if isinstance(node, ast.Import):
            wanted = [(alias.name, None) for alias in node.names]
        else:
            base = node.module or ""
            if node.level:
                package = module.name.split(".")[: len(module.name.split(".")) - (0 if module.is_package else 1)]
                package = package[: len(package) - node.level + 1]
                base = ".".join(package + ([base] if base else []))
            wanted = [(base, alias.name) for alias in node.names]
        for name, attribute in wanted:
            if name.split(".")[0] != "core":
                continue
            parts = name.split(".")
            targets = [".".join(parts[:i]) for i in range(1, len(parts) + 1)]
            fault = None
            if name not in modules:
                fault = f"imports {name}, which does not exist"
            elif attribute and attribute != "*":
                if f"{name}.{attribute}" in modules:
                    targets.append(f"{name}.{attribute}")
                else:
                    bound = modules[name].bound_names()
                    if bound is not None and attribute not in bound:
                        fault = f"imports {attribute} from {name}, which has no such name"
            if fault:
                found.append((name, node.lineno, function, fault))
            else:
                found.extend((t, node.lineno, function, None) for t in targets)
    return found


def find_circle(graph):
    """One import circle as [module, ...] (first repeated last), or None."""
    state = {}
    path = []

    def visit(node):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, {})):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                circle = visit(nxt)
                if circle:
                    return circle
        state[node] = "done"
        path.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            circle = visit(node)
            if circle:
                return circle
    return None


def describe(circle, graph):
    """Each module with the line where it imports the next."""
    steps = []
    for a, b in zip(circle, circle[1:]):
        line, function = graph[a][b]
        steps.append(f"{a} (line {line}{', inside ' + function + '()' if function else ''})")
    return " -> ".join(steps + [circle[-1]])


def circles(graph):
    """Every circle, one at a time: each found is reported, its last edge
    dropped, and the search runs again."""
    graph = {a: dict(edges) for a, edges in graph.items()}
    while circle := find_circle(graph):
        yield describe(circle, graph)
        del graph[circle[-2]][circle[-1]]


def shadowed(name, root):
    """What a package named ``name`` would hide, or None."""
    if name in sys.stdlib_module_names:
        return "a standard module"
    hidden = {str(root), str(root / "core"), ""}
    saved = sys.path[:]
    sys.path[:] = [p for p in sys.path if p not in hidden and pathlib.Path(p or ".").resolve() not in
                   (root.resolve(), (root / "core").resolve())]
    try:
        spec = importlib.util.find_spec(name)
    except (ImportError, ValueError):
        spec = None
    finally:
        sys.path[:] = saved
    return f"the installed module at {spec.origin or spec.submodule_search_locations}" if spec else None


def layout_faults(root):
    core = root / "core"
    faults = []
    top = sorted(p.name for p in core.glob("*.py"))
    if len(top) > MAX_TOP_MODULES:
        faults.append(f"core/ holds {len(top)} modules directly, more than {MAX_TOP_MODULES}: {', '.join(top)}")
    for package in sorted(p for p in core.iterdir() if (p / "__init__.py").is_file()):
        if (core / (package.name + ".py")).exists():
            faults.append(f"core/{package.name}/ would hide core/{package.name}.py from scripts run by path")
        if hidden := shadowed(package.name, root):
            faults.append(f"core/{package.name}/ would hide {hidden} from scripts run by path")
    return faults


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    modules = load_modules(root)
    faults, graph = [], {}
    for name, module in modules.items():
        for target, line, function, fault in imports_of(module, modules):
            if fault:
                faults.append(f"{module.path.relative_to(root)}:{line}: {fault}")
            elif target != name and not name.startswith("engines:"):
                graph.setdefault(name, {}).setdefault(target, (line, function))
    faults.extend(f"import circle: {c}" for c in circles(graph))
    faults.extend(layout_faults(root))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
