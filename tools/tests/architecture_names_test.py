#!/usr/bin/python3
"""ARCHITECTURE.md names only what the tree holds.

    architecture_names_test.py [ROOT]      (ROOT: the source tree, default: this script's tree)

Every backticked text of the document is either a path (it has a "/", or it
is a file name with a source file's extension: it must be a file or folder
of the tree, from the top or as the tail of a longer path; "*" matches as in
a shell, a text with "<" is a pattern and is left alone) or code: each name
in it must be a word of the tree's code (every file but the Markdown ones,
so that no README vouches for a name, and this script, whose planted
fixtures name what the tree need not hold), and a qualified name "A::B" must be
written so in the code or stand with both its parts in one file. File names
with another extension (bitmaps the printer writes, libraries the build
makes) name no file of the tree and are left alone, and so are the texts in
double quotes inside a backticked text. The folder paths of the drawing
(the fenced block) must exist too.
"""
import fnmatch
import os
import re
import sys
import tempfile
import unittest

TREE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SELF = os.path.relpath(os.path.abspath(__file__), TREE)
DOCUMENT = "ARCHITECTURE.md"
SKIP_DIRS = {"build"}
SOURCE_EXTENSIONS = {"c", "cc", "cpp", "h", "hpp", "inc", "py", "proto", "list", "cmake", "md", "txt", "json",
                     "supp", "rules", "map", "*"}
FILE_NAME = re.compile(r"^[\w*-]+\.([\w*]+)$")
PATH = re.compile(r"^[\w.*-]+(/[\w.*-]*)+$")
NAME = re.compile(r"(?<![\w.])[A-Za-z_]\w*(?:::[A-Za-z_]\w*)*")
DRAWING_PATH = re.compile(r"(?<![\w/])[a-z]\w*(?:/\w+)+")


def tree_files(root):
    """The tree's files below root, as paths relative to it."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("."))
        found.extend(os.path.relpath(os.path.join(folder, file), root) for file in files)
    return found


def code_words(root, files):
    """Each code file's words (a list of sets), from every file of the tree but
    the Markdown ones, binary ones and this script."""
    words = []
    for path in files:
        if path.endswith(".md") or path == SELF:
            continue
        with open(os.path.join(root, path), "rb") as source:
            data = source.read()
        if b"\0" in data[:4096]:
            continue
        words.append(set(re.findall(r"\w+", data.decode("utf-8", errors="replace"))))
    return words


def spans(text):
    """The backticked texts outside the fenced blocks, and the fenced blocks."""
    fenced = re.findall(r"^```[^\n]*\n(.*?)^```", text, re.S | re.M)
    prose = re.sub(r"^```[^\n]*\n.*?^```", "", text, flags=re.S | re.M)
    return [span.replace("\n", " ").strip() for span in re.findall(r"`([^`]+)`", prose)], fenced


def path_exists(root, files, path):
    """Whether a path names a file or folder of the tree, from the top or as the
    tail of one."""
    path = path.rstrip("/")
    folders = {os.path.dirname(file) for file in files}
    for parent in list(folders):
        while parent:
            parent = os.path.dirname(parent)
            folders.add(parent)
    for candidate in list(files) + sorted(folders):
        if fnmatch.fnmatchcase(candidate, path) or fnmatch.fnmatchcase(candidate, "*/" + path):
            return True
    return False


def missing(root, text):
    """What the document names and the tree does not hold, one line each."""
    files = tree_files(root)
    words = code_words(root, files)
    every_word = set().union(*words) if words else set()
    faults, paths, names = [], set(), set()
    inline, drawings = spans(text)
    for span in inline:
        if "<" in span and "/" in span:
            continue
        file_name = FILE_NAME.match(span)
        if PATH.match(span) or (file_name and file_name.group(1) in SOURCE_EXTENSIONS):
            paths.add(span)
        elif file_name:
            continue
        else:
            names.update(NAME.findall(re.sub(r'"(\\.|[^"\\])*"', "", span)))
    for drawing in drawings:
        paths.update(DRAWING_PATH.findall(drawing))
    for path in sorted(paths):
        if not path_exists(root, files, path):
            faults.append(f"{DOCUMENT}: `{path}`: no such file or folder in the tree")
    for name in sorted(names):
        parts = name.split("::")
        if any(part not in every_word for part in parts):
            faults.append(f"{DOCUMENT}: `{name}`: no code of the tree names it")
            continue
        if len(parts) > 1 and not any({parts[-2], parts[-1]} <= file_words for file_words in words):
            faults.append(f"{DOCUMENT}: `{name}`: no code file names {parts[-2]} and {parts[-1]} together")
    return faults


class DocumentTest(unittest.TestCase):
    def test_every_path_and_name_of_the_document_is_the_trees(self):
        with open(os.path.join(ROOT, DOCUMENT), encoding="utf-8") as document:
            faults = missing(ROOT, document.read())
        self.assertEqual(faults, [], "\n" + "\n".join(faults))


class PlantedTest(unittest.TestCase):
    """The check on a small planted tree: what it lets through."""

    TREE_FILES = {
        "kel/lay/lay_util.cpp": "void LayBlkPut1(TYlayVb* vb) { vb->callback(); }\n",
        "printgate/request_handlers.cpp": "auto& table = Handlers()[cmd];\nint Dispatch(int cmd);\n",
        "printgate/printgate_engine.h": "class PrintgateEngine { virtual int PrintNormal() = 0; };\n",
        "printcore/engine/convert/converter.cpp": "void Conversion::Segment() {}\n",
        "tools/check-layers": "LAYERS = {}\n",
        "printcore/device/kovlineprn.h": "// the slot rec->backend.storeInPlace\n",
        "printcore/device/README.md": "`KovOnlyInAReadme` is no code\n",
        SELF: "KovOnlyInThisTest = 1\n",
    }

    CASES = [
        # (document text, faults)
        ("`LayBlkPut1` (`kel/lay/lay_util.cpp`) calls `vb->callback(...)`", []),
        ("`Handlers()[cmd]` in `request_handlers.cpp`, `printgate/`, `tools/check-layers`", []),
        ("the virtual `PrintgateEngine::PrintNormal`; `Conversion::Segment`", []),
        ("`printcore/device/<folder>/`, `prn100_NNNN.bmp`, `libprintcore.so`, `kel/*/lay_*.cpp`", []),
        ("`Dispatch(\"KovMissing\")`", []),
        ("`LayBlkPut2`", ["`LayBlkPut2`: no code of the tree names it"]),
        ("`KovOnlyInAReadme`", ["`KovOnlyInAReadme`: no code of the tree names it"]),
        ("`KovOnlyInThisTest`", ["`KovOnlyInThisTest`: no code of the tree names it"]),
        ("`Conversion::PrintNormal`",
         ["`Conversion::PrintNormal`: no code file names Conversion and PrintNormal together"]),
        ("`kel/lay/lay_render.cpp` and `lay_mgr.cpp`",
         ["`kel/lay/lay_render.cpp`: no such file or folder in the tree",
          "`lay_mgr.cpp`: no such file or folder in the tree"]),
        ("`quarn/qn_library.h`", ["`quarn/qn_library.h`: no such file or folder in the tree"]),
        ("```\n  printcore/engine\n     |\n  kel/init\n```\n",
         ["`kel/init`: no such file or folder in the tree"]),
    ]

    def test_cases(self):
        with tempfile.TemporaryDirectory() as root:
            for path, text in self.TREE_FILES.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                    out.write(text)
            for text, faults in self.CASES:
                with self.subTest(text=text):
                    self.assertEqual(missing(root, text), [f"{DOCUMENT}: {fault}" for fault in faults])


ROOT = TREE
if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
