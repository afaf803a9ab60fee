#!/usr/bin/env python3
"""The options as the parser knows them against the three places that
describe them: --help, the manual page and the README's option tables;
and against the bash completion file, which must list each, with the
words the parser takes for its value.

Every option the parser takes must be in each of the three, and no other;
each must take a value in all of them or in none (or an optional one, as
--resume=FILE, in all); an option whose value is one of a few words (the
parser's message for a bad value names them) must name each of those words
where it is described, and a word a head line names as a value must be one
the parser takes. The parser's table of long options and its short option
string are read from the sources; the words, from the tool itself.

usage: options_docs_test.py TOOL SOURCE_DIR
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

NONE, REQUIRED, OPTIONAL = "no value", "a value", "an optional value"


def parser_options(source_dir):
    """{name: kind}, names as written on the command line ("--batch", "-0"),
    and {short: long} for the short spellings of long options."""
    texts = {}
    for path in (glob.glob(os.path.join(source_dir, "src", "**", "*.cpp"), recursive=True) +
                 glob.glob(os.path.join(source_dir, "src", "**", "*.h"), recursive=True)):
        with open(path, encoding="utf-8") as f:
            texts[path] = f.read()
    table = [(path, m) for path, text in texts.items()
             for m in re.finditer(r'\{"([a-z0-9-]+)",\s*(no|required|optional)_argument,\s*nullptr,\s*(\w+)\}', text)]
    if len(table) < 10:
        sys.exit("no table of long options found in src/")
    kinds = {"no": NONE, "required": REQUIRED, "optional": OPTIONAL}
    options = {"--" + m.group(1): kinds[m.group(2)] for _, m in table}
    id_of = {m.group(3): "--" + m.group(1) for _, m in table}
    letters = dict(m for text in texts.values() for m in re.findall(r"\b(k\w+) = '(.)'", text))
    # The short options: the string, led by ":", that the getopt_long caller
    # builds (":" tells a missing value apart from an unknown option).
    strings = [m for text in texts.values() if "getopt_long(" in text
               for m in re.findall(r'"(:(?:[A-Za-z0-9]:{0,2})+)"', text)]
    if len(strings) != 1:
        sys.exit("not one short option string beside getopt_long in src/: " + repr(strings))
    shorts = {}
    for letter, colons in re.findall(r"([A-Za-z0-9])(:{0,2})", strings[0]):
        kind = [NONE, REQUIRED, OPTIONAL][len(colons)]
        long_name = next((id_of[k] for k, v in letters.items() if v == letter and k in id_of), None)
        if long_name is None:
            options["-" + letter] = kind
        else:
            if options[long_name] != kind:
                sys.exit("-%s and %s take different values in the parser" % (letter, long_name))
            shorts["-" + letter] = long_name
    return options, shorts


def value_words(tool, options):
    """{option: set of words} for the options whose bad value the tool
    refuses with the list of the words it takes."""
    words = {}
    with tempfile.TemporaryDirectory() as folder:
        for name, kind in sorted(options.items()):
            if kind == NONE:
                continue
            argv = [tool, name + "=no-such-word" if kind == OPTIONAL else name, "no-such-word"]
            if kind == OPTIONAL:
                argv.pop()
            run = subprocess.run(argv, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                                 text=True, timeout=120)
            m = re.search(re.escape(name) + r" takes (?:\w+ among )?([a-z_]+(?:, [a-z_]+)* (?:or|and) [a-z_]+)"
                          r"(?:, [a-z ]+)?, not no-such-word", run.stderr)
            if m:
                if run.returncode != 2:
                    sys.exit("%s no-such-word: status %d, not 2" % (name, run.returncode))
                words[name] = set(re.split(r", | or | and ", m.group(1)))
    if not {"--format", "--pp", "--fail-on"} <= set(words):
        sys.exit("the tool named no words for --format, --pp or --fail-on: " + repr(sorted(words)))
    return words


class Entry:
    """One place that describes an option: its head and its whole text."""

    def __init__(self, doc, name, kind, literals, text, short=None):
        self.doc, self.name, self.kind, self.literals, self.text, self.short = doc, name, kind, literals, text, short


def head_kind(rest, word_kind):
    """The kind of value a head shows after the option's name, and the words
    it names as values. `word_kind(token)` tells a placeholder (FILE) from a
    literal value (csv) and from the description that follows the head
    (None)."""
    if rest.startswith("[="):
        return OPTIONAL, set()
    token = rest[1:].split(" ")[0] if rest.startswith(" ") else ""
    kind = word_kind(token) if token else None
    if kind is None or token.endswith("...") or token.startswith("[-"):
        return NONE, set()  # no value, or operands of a command
    if "|" in token:
        return REQUIRED, set(token.split("|"))
    return REQUIRED, set() if kind == "placeholder" else {token}


def help_entries(tool):
    text = subprocess.run([tool, "--help"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=120, check=True).stdout
    entries, current = [], None
    for line in text.splitlines():
        m = re.match(r"^  (-[A-Za-z0-9])(?:, (--[a-z0-9-]+))?(.*)$", line) or \
            re.match(r"^ {6}()(--[a-z0-9-]+)(.*)$", line)
        if m:
            short, name, rest = m.group(1) or None, m.group(2) or m.group(1), m.group(3)
            if name == short:
                short = None
            # Placeholders are in capitals; the description starts in lower case.
            kind, literals = head_kind(rest, lambda t: "placeholder" if t[:1].isupper() or t[:1] == "[" else None)
            current = Entry("--help", name, kind, literals, line, short)
            entries.append(current)
        elif current is not None and line.startswith(" " * 8):
            current.text += "\n" + line
        else:
            current = None
    return entries


def roff_text(line):
    """A roff line as the reader sees it: macro gone, fonts gone, \\- as -."""
    macro = re.match(r"^\.(B|I|BI|IB|BR|RB|IR|RI)\s+", line)
    if line.startswith(".") and not macro:
        return ""
    parts = re.findall(r'"[^"]*"|\S+', line[macro.end():] if macro else line)
    # .B and .I join their words with spaces; the others alternate fonts, without.
    glue = " " if macro and macro.group(1) in ("B", "I") else ""
    joined = glue.join(p[1:-1] if p.startswith('"') else p for p in parts)
    return re.sub(r"\\f[BIRP]", "", joined).replace("\\-", "-").replace("\\(em", "-")


def manual_entries(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = lines.index(".SH OPTIONS")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH "))
    entries, current = [], None
    for i in range(start, end):
        line = lines[i]
        if i > start and lines[i - 1] == ".TP":
            head = roff_text(line)
            m = re.match(r"^(?:(-[A-Za-z0-9]), )?(--?[a-z0-9-]+)(.*)$", head)
            if not m:
                current = None
                continue
            rest = m.group(3)
            # Bold words after the name are literal values; italic ones are placeholders.
            all_bold = line.startswith(".B ")
            kind, literals = head_kind(rest, lambda t: "literal" if all_bold else "placeholder")
            current = Entry("the manual", m.group(2), kind, literals, head, m.group(1))
            entries.append(current)
        elif line in (".TP",) or line.startswith(".SS ") or line.startswith(".SH "):
            current = None
        elif current is not None:
            current.text += "\n" + (roff_text(line) if line.startswith(".") else
                                    re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-"))
    return entries


def readme_entries(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    entries, in_table = [], False
    for line in lines:
        if re.match(r"^\| option \| what it does \|$", line):
            in_table = True
            continue
        if not line.startswith("|"):
            in_table = False
            continue
        if not in_table or line.startswith("|---"):
            continue
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line)[1:-1]]
        heads = re.findall(r"`([^`]+)`", cells[0])
        names = [re.match(r"^(--?[A-Za-z0-9][a-z0-9-]*)(.*)$", h) for h in heads]
        if not heads or None in names:
            sys.exit("README: an option row whose first cell is not options: " + line)
        short = next((m.group(1) for m in names if not m.group(1).startswith("--")), None)
        for m in names:
            rest = m.group(2).replace("\\|", "|")
            kind, literals = head_kind(rest, lambda t: "placeholder" if t[:1].isupper() else "literal")
            entries.append(Entry("the README", m.group(1), kind, literals, line,
                                 short if m.group(1).startswith("--") else None))
    return entries


def check(options, shorts, words, entries):
    faults = []
    for doc in ("--help", "the manual", "the README"):
        mine = [e for e in entries if e.doc == doc]
        named = {}
        for e in mine:
            name = shorts.get(e.name, e.name)  # "-j N" alone stands for --jobs
            named.setdefault(name, []).append(e)
            if name not in options:
                faults.append("%s describes %s, which the parser does not take" % (doc, e.name))
                continue
            if e.short is not None and shorts.get(e.short) != name:
                faults.append("%s gives %s as the short form of %s" % (doc, e.short, name))
            if e.kind != options[name]:
                faults.append("%s shows %s with %s, the parser takes it with %s" % (doc, e.name, e.kind,
                                                                                    options[name]))
            for word in sorted(e.literals - words.get(name, set())):
                faults.append("%s names %s %s, a value the parser refuses" % (doc, e.name, word))
        for name in sorted(set(options) - set(named)):
            faults.append("%s does not describe %s" % (doc, name))
        for short, name in sorted(shorts.items()):
            if name in named and not any(e.short == short or e.name == short for e in named[name]):
                faults.append("%s does not give %s as the short form of %s" % (doc, short, name))
        for name, values in sorted(words.items()):
            text = "\n".join(e.text for e in named.get(name, []))
            for word in sorted(values):
                if name in named and not re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text):
                    faults.append("%s does not name %s's value %s" % (doc, name, word))
    return faults


def completion_faults(path, options, shorts, words):
    """What the bash completion file gets wrong of the parser's options: one
    not listed, or listed with the wrong kind of value, a value option no
    branch completes, a branch whose words are not those the tool takes;
    and what the function offers, run in bash, for a few words typed."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lists = dict(re.findall(r'local (alone|joined|valued)="([^"]*)"', text))
    kinds = {"alone": NONE, "joined": OPTIONAL, "valued": REQUIRED}
    faults, listed = [], {}
    for group, names in lists.items():
        for name in names.split():
            listed[name] = kinds[group]
    for name in sorted(set(options) | set(shorts)):
        if name not in listed:
            faults.append("the completion does not list %s" % name)
        elif listed[name] != options[shorts.get(name, name)]:
            faults.append("the completion lists %s with %s, the parser takes it with %s" %
                          (name, listed[name], options[shorts.get(name, name)]))
    for name in sorted(set(listed) - set(options) - set(shorts)):
        faults.append("the completion lists %s, which the parser does not take" % name)
    branches = {}
    for patterns, body in re.findall(r"^ {4}((?:--?[a-z0-9-]+\|?)+)\)(.*)$", text, re.M):
        given = re.search(r'compgen -W "([^"]*)"', body)
        for name in patterns.split("|"):
            branches[name] = set(given.group(1).split()) if given else None
    for name in sorted(n for n, kind in listed.items() if kind == REQUIRED):
        if name not in branches:
            faults.append("the completion has no branch for %s's value" % name)
    for name, values in sorted(words.items()):
        for spelling in [name] + [s for s, n in shorts.items() if n == name]:
            if spelling in branches and branches[spelling] != values:
                faults.append("the completion offers %s %s, the parser takes %s" %
                              (spelling, sorted(branches[spelling] or []), sorted(values)))
    # Typed so far -> offered, worked out from the lists above.
    for typed, offered in [(["--form"], ["--format"]), (["--format", ""], ["text", "json", "summary", "csv"]),
                           (["--qu"], ["--quiet"]), (["--fail-on", "n"], ["never"]),
                           (["--cache-"], ["--cache-prune", "--cache-merge"])]:
        words_typed = " ".join("'%s'" % w for w in ["model-inspect"] + typed)
        script = ('source "$1"; COMP_WORDS=(%s); COMP_CWORD=%d; _model_inspect; printf "%%s\\n" "${COMPREPLY[@]}"'
                  % (words_typed, len(typed)))
        run = subprocess.run(["bash", "-c", script, "bash", path], capture_output=True, text=True, timeout=60)
        if run.returncode != 0 or run.stdout.split() != offered:
            faults.append("the completion offers %r after %r, not %r (%s)" % (run.stdout.split(), typed, offered,
                                                                              run.stderr.strip()))
    return faults


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tool, source_dir = os.path.abspath(sys.argv[1]), sys.argv[2]
    options, shorts = parser_options(source_dir)
    words = value_words(tool, options)
    entries = help_entries(tool) + manual_entries(os.path.join(source_dir, "doc", "model-inspect.1.in")) + \
        readme_entries(os.path.join(source_dir, "README.md"))
    faults = check(options, shorts, words, entries) + \
        completion_faults(os.path.join(source_dir, "doc", "model-inspect.bash-completion"), options, shorts, words)
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)
    print("%d options, %d with named values, agree in --help, the manual, the README and the bash completion" %
          (len(options), len(words)))


if __name__ == "__main__":
    main()
