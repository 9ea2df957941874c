# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads docs/protocol.md and the engine's sources into comparable tables, for
test_protocol_reference.py: the document's marked tables (an HTML comment `<!-- kind: name -->`
right before a Markdown table), the packed wire structures of the C++ headers with the offset and
size of each field, enumerations, the string literals of the engine's sources and the environment
variables they read."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
REFERENCE = ROOT / "docs" / "protocol.md"
ENGINE = ROOT / "engine"
PRODUCT_SOURCES = [ROOT / "engine", ROOT / "tools" / "tracedump"]

# Widths of the scalar types the wire structures use, with the names the reference gives them.
SCALARS = {
    "char": (1, "char"), "std::int8_t": (1, "i8"), "std::uint8_t": (1, "u8"),
    "std::int16_t": (2, "i16"), "std::uint16_t": (2, "u16"),
    "std::int32_t": (4, "i32"), "std::uint32_t": (4, "u32"), "float": (4, "f32"),
    "std::int64_t": (8, "i64"), "std::uint64_t": (8, "u64"), "double": (8, "f64"),
}


def _strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def marked_tables(path=REFERENCE):
    """{(kind, name): [row dict, ...]} for every table preceded by `<!-- kind: name -->`; a marker
    without a name (`<!-- stdout -->`) gives the name ''. `<!-- example: name -->` marks a code
    block instead and is left out."""
    lines = path.read_text(encoding="utf-8").splitlines()
    tables = {}
    i = 0
    while i < len(lines):
        marker = re.fullmatch(r"<!-- ([\w-]+)(?:: ([\w-]+))? -->", lines[i].strip())
        i += 1
        # An example marks a code block, not a table.
        if not marker or marker.group(1) == "example":
            continue
        while i < len(lines) and not lines[i].strip():
            i += 1
        rows = []
        header = None
        while i < len(lines) and lines[i].startswith("|"):
            cells = [cell.strip() for cell in _split_row(lines[i])]
            if header is None:
                header = cells
            elif not all(re.fullmatch(r"-+", cell) for cell in cells):
                rows.append(dict(zip(header, cells)))
            i += 1
        key = (marker.group(1), marker.group(2) or "")
        assert key not in tables, f"the reference marks two tables as {key}"
        assert rows, f"the marker {key} is not followed by a table"
        tables[key] = rows
    return tables


def _split_row(line):
    # Cells are separated by bars outside backticks: a code span may hold a bar.
    cells, cell, in_code = [], "", False
    for ch in line.strip()[1:-1]:
        if ch == "`":
            in_code = not in_code
        if ch == "|" and not in_code:
            cells.append(cell)
            cell = ""
        else:
            cell += ch
    cells.append(cell)
    return cells


def code_spans(cell):
    return re.findall(r"`([^`]*)`", cell)


def packed_structs(*headers):
    """{name: [(field, offset, size, type name)]} of the structures between #pragma pack(push, 1)
    and #pragma pack(pop)."""
    structs = {}
    for header in headers:
        text = _strip_comments(header.read_text(encoding="utf-8"))
        for block in re.findall(r"#pragma pack\(push, 1\)(.*?)#pragma pack\(pop\)", text, flags=re.S):
            for name, body in re.findall(r"struct (\w+) \{(.*?)\};", block, flags=re.S):
                offset, fields = 0, []
                for declaration in filter(None, (part.strip() for part in body.split(";"))):
                    match = re.fullmatch(r"([\w:]+) (\w+)(?:\[(\d+)\])?", declaration)
                    assert match and match.group(1) in SCALARS, f"{name}: cannot read the field {declaration!r}"
                    width, type_name = SCALARS[match.group(1)]
                    count = int(match.group(3) or 1)
                    if match.group(3):
                        type_name += f"[{count}]"
                    fields.append((match.group(2), offset, width * count, type_name))
                    offset += width * count
                structs[name] = fields
        for name, size in re.findall(r"static_assert\(sizeof\((\w+)\) == (\d+)\);", text):
            if name in structs:
                assert sum(f[2] for f in structs[name]) == int(size), f"{name}: the fields do not add up to its size"
    return structs


def enumerators(header, enum_name):
    """{enumerator: value} of `enum class enum_name ... { A = 0, B = 1 }`."""
    text = _strip_comments(header.read_text(encoding="utf-8"))
    body = re.search(r"enum class " + enum_name + r"\b[^{]*\{(.*?)\}", text, flags=re.S).group(1)
    return {name: int(value) for name, value in re.findall(r"(\w+) = (\d+)", body)}


def _sources(roots):
    for root in roots:
        for path in [root] if root.is_file() else sorted(root.rglob("*")):
            if path.suffix in (".cpp", ".h") and not {"tests", "bench", "fuzz", "stress"} & set(path.parts):
                yield path


_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def string_literals(roots=(ENGINE,)):
    """Every string literal (plain and raw) of the product sources (folders or files), unescaped."""
    literals = []
    for path in _sources(roots):
        text = path.read_text(encoding="utf-8")
        literals += re.findall(r'R"\((.*?)\)"', text, flags=re.S)
        text = re.sub(r'R"\((.*?)\)"', "", text, flags=re.S)
        text = _strip_comments(text)
        # Adjacent literals are one text, as the compiler joins them.
        for joined in re.findall(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+', text):
            literal = "".join(re.findall(r'"((?:[^"\\\n]|\\.)*)"', joined))
            literals.append(re.sub(r"\\(.)", lambda m: _ESCAPES.get(m.group(1), m.group(1)), literal))
    return literals


def environment_variables(roots=PRODUCT_SOURCES):
    """Names of the environment variables the product reads: getenv("NAME") and names listed
    next to a getenv in a loop over {"A", "B"}."""
    names = set()
    for path in _sources(roots):
        text = _strip_comments(path.read_text(encoding="utf-8"))
        names |= set(re.findall(r'getenv\("(\w+)"\)', text))
        for listed in re.findall(r'for \(const char\* \w+ : \{([^}]*)\}\)\s*\{[^}]*getenv', text):
            names |= set(re.findall(r'"(\w+)"', listed))
    return names


def written_by_code(documented, literals):
    """Whether a documented output line, `<...>` standing for a value, is a line of the code's
    texts: a line of one literal with a printf or fmt placeholder for each value, or a literal
    that is the line's text up to its first value, to which the code appends the rest."""
    parts = re.split(r"<[^>]+>", documented)
    printf = r"%[-+ #0-9.]*[a-zA-Z]+"
    value = rf"(?:{printf}(?:-?{printf})*|\{{[^{{}}]*\}})"
    pattern = re.compile(value.join(re.escape(part) for part in parts))
    lines = [line for literal in literals for line in literal.split("\n")]
    if any(pattern.fullmatch(line) for line in lines):
        return True
    return len(parts) > 1 and parts[0] in lines and all(
        any(part.strip() in literal for literal in literals) for part in parts[1:])
