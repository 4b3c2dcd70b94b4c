"""A scratch copy of the source tree to seed files into, and a run of a
check script over it: what the script tests share."""
import os
import shutil
import subprocess
import sys
import tempfile


def copy_tree(root, prefix):
    scratch = tempfile.mkdtemp(prefix=prefix)
    shutil.copytree(os.path.join(root, "src"), os.path.join(scratch, "src"))
    return scratch


def write_files(root, files):
    for path, text in files:
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)


def edit_files(root, edits):
    """Replaces, per (path, old, new), the first old in the file with new;
    an old the file does not hold fails (AssertionError)."""
    for path, old, new in edits:
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        assert old in text, f"{path} does not hold {old!r}"
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text.replace(old, new, 1))


def run_check(check, root):
    return subprocess.run([sys.executable, check, root], capture_output=True, text=True)
