"""Names of persons as the rules compare them: by their key, the name split
at white space and joined with one space."""


def name_key(name):
    return " ".join(name.split()) if isinstance(name, str) else ""
