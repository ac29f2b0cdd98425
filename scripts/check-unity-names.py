#!/usr/bin/env python3
"""Checks that the libraries' sources can be compiled as unity sources.

A unity source includes several .cpp files one after the other, so what one file keeps to itself
(a name in an anonymous namespace, a static function, a macro) is seen by the files after it. Two
such names that are the same either fail the build or, worse for functions of different
parameters, quietly become overloads: a call in a later file may then pick the other file's
function. A file's own function is also refused when another file brings a name of the same
spelling in with a using-declaration, as the two then meet in one scope, and a namespace alias
may not name different namespaces in two files.

    scripts/check-unity-names.py [--flat] <folder>...   (exit 1 and a line per clash when names repeat)

Each folder is one library, its sub-folders included; names are compared within a folder. With
--flat each folder is one test program of the .cpp files directly in it, as the test programs are
made (tests/CMakeLists.txt), and its sub-folders are programs of their own. Needs universal-ctags.
"""
import collections
import json
import os
import re
import shutil
import subprocess
import sys

ANONYMOUS = re.compile(r"(^|::)__anon[0-9a-f]+")


def sources(folder, flat):
    found = []
    for root, _, names in os.walk(folder):
        found += [os.path.join(root, name) for name in names if name.endswith(".cpp")]
        if flat:
            break
    return sorted(found)


def tags(files):
    command = ["ctags-universal", "--output-format=json", "--fields=+neKZsSf", "--kinds-c++=+N", "-f", "-"]
    output = subprocess.run(command + files, capture_output=True, text=True, check=True).stdout
    for line in output.splitlines():
        tag = json.loads(line)
        if tag.get("_type") == "tag":
            yield tag


# GoogleTest's macros that define a test, which ctags takes for definitions of functions of their
# own names. Each defines a class named after its suite and test, which no compiler lets two files
# of one unity source define twice.
TEST_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P"}


def file_local(tag):
    """The name a tag gives at namespace scope of its file alone, or None."""
    kind = tag["kind"]
    if kind == "macro":
        return "#" + tag["name"]
    if kind in ("namespace", "name") or tag["name"].startswith("__anon"):
        return None
    if kind == "function" and tag["name"] in TEST_MACROS:
        return None
    if tag.get("scopeKind") not in (None, "namespace"):
        return None
    scope = tag.get("scope", "")
    if not (ANONYMOUS.search(scope) or tag.get("file")):
        return None
    outer = ANONYMOUS.sub("", scope).strip(":")
    return f"{outer}::{tag['name']}" if outer else tag["name"]


ALIAS = re.compile(r"^namespace\s+(\w+)\s*=\s*([\w:]+)\s*;", re.M)


def alias_clashes(files):
    """Namespace aliases of one name that name different namespaces in two files."""
    targets = collections.defaultdict(lambda: collections.defaultdict(set))
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as source:
            text = source.read()
        own = {}
        for name, target in ALIAS.findall(text):
            head, _, rest = target.partition("::")
            if head in own:  # written through an alias of the same file
                target = own[head] + ("::" + rest if rest else "")
            own[name] = target
            targets[name][target].add(path)
    clashes = []
    for name, by_target in sorted(targets.items()):
        if len(by_target) > 1:
            named = "; ".join(f"{target} in {' '.join(sorted(paths))}" for target, paths in sorted(by_target.items()))
            clashes.append(f"namespace alias {name}: {named}")
    return clashes


def check(folder, flat):
    files = sources(folder, flat)
    if not files:
        return []
    defined = collections.defaultdict(set)
    kinds = {}
    imported = collections.defaultdict(set)
    for tag in tags(files):
        if tag["kind"] == "name":
            imported[tag["name"]].add(tag["path"])
            continue
        name = file_local(tag)
        if name is not None:
            defined[name].add(tag["path"])
            kinds.setdefault(name, set()).add(tag["kind"])
    clashes = alias_clashes(files)
    for name, paths in sorted(defined.items()):
        # A type alias or a type given twice fails the build by itself unless both are the same.
        if kinds[name] <= {"typedef"}:
            continue
        if len(paths) > 1:
            clashes.append(f"{name}: {' '.join(sorted(paths))}")
        plain = name.rsplit("::", 1)[-1]
        if "function" in kinds[name] and imported.get(plain, set()) - paths:
            others = sorted(imported[plain] - paths)
            clashes.append(f"{name}: {' '.join(sorted(paths))} and the using-declaration in {' '.join(others)}")
    return clashes


def main():
    if shutil.which("ctags-universal") is None:
        print("check-unity-names: ctags-universal is missing (package universal-ctags)", file=sys.stderr)
        return 2
    arguments = sys.argv[1:]
    flat = "--flat" in arguments
    folders = [argument for argument in arguments if argument != "--flat"]
    clashes = []
    for folder in folders:
        clashes += check(folder, flat)
    where = "test program" if flat else "library"
    for clash in clashes:
        print(f"check-unity-names: file-local name repeats in one {where}: {clash}", file=sys.stderr)
    if clashes:
        print("check-unity-names: give these a name of their own (or share one definition) so that the "
              "unity build compiles each file as it is compiled alone", file=sys.stderr)
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
