"""A small stand-in for argparse where the engine starts often.

Importing argparse (with gettext and locale) costs each engine start about
as much as a small file's work, and an import starts three engine
processes per file. ``QuickParser`` takes the same ``add_argument`` calls
for plain options (``--name`` with a value, ``action="store_true"``,
``required``, ``default``, ``dest``) and parses a command line made only of
them. Anything else (another kind of argument, an unknown or incomplete
flag, a missing required one, help) raises ``NeedsArgparse``, and the
caller lets argparse parse it, with argparse's own messages.
"""


class NeedsArgparse(Exception):
    pass


class Namespace:
    def __init__(self, **values):
        self.__dict__.update(values)


_OPTION_KEYS = {"required", "default", "action", "help", "dest", "metavar"}


class QuickParser:
    def __init__(self):
        self._flags = {}  # "--name" -> (dest, takes a value)
        self._defaults = {}
        self._required = []

    def add_argument(self, *names, **options):
        if len(names) != 1 or not names[0].startswith("--") or set(options) - _OPTION_KEYS:
            raise NeedsArgparse(names)
        action = options.get("action", "store")
        if action not in ("store", "store_true"):
            raise NeedsArgparse(names)
        dest = options.get("dest") or names[0][2:].replace("-", "_")
        self._flags[names[0]] = (dest, action == "store")
        self._defaults[dest] = options.get("default", False if action == "store_true" else None)
        if options.get("required"):
            self._required.append(dest)

    def parse(self, argv):
        """{dest: value} of ``argv``."""
        values = dict(self._defaults)
        i = 0
        while i < len(argv):
            flag, eq, value = argv[i].partition("=")
            i += 1
            if flag not in self._flags:
                raise NeedsArgparse(flag)
            dest, takes_value = self._flags[flag]
            if not takes_value:
                if eq:
                    raise NeedsArgparse(flag)
                values[dest] = True
                continue
            if not eq:
                if i >= len(argv):
                    raise NeedsArgparse(flag)
                value = argv[i]
                i += 1
            values[dest] = value
        if any(values[dest] is None for dest in self._required):
            raise NeedsArgparse("a required flag is missing")
        return values


def parse_with(declare, argv, make_argparser):
    """Parses ``argv`` with the flags ``declare(parser)`` adds: quickly when
    it can, else with ``make_argparser()`` (which may exit, as argparse does
    on a bad command line)."""
    try:
        parser = QuickParser()
        declare(parser)
        return Namespace(**parser.parse(argv))
    except NeedsArgparse:
        parser = make_argparser()
        declare(parser)
        return parser.parse_args(argv)
