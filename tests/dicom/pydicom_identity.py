#!/usr/bin/python3
"""Holds the connector's identity of DICOM files against pydicom's reading of them.

    pydicom_identity.py FOLDER

FOLDER holds the files and answers.tsv, one line per file: its name, then (tab-separated) the
four UIDs the connector read (meta SOP Instance, SOP Instance, series, study) in hexadecimal, or
nothing when it read none. pydicom keeps the last of two elements with the same tag, where DCMTK
keeps the first: wherever the connector gives an identity, pydicom must read the same four UIDs,
or none at all (a file it cannot read, such as one whose last header is cut short, it files under
no instance). Exits 0 when it does for every file, 1 otherwise (each difference on stderr), 77
when pydicom is not installed.
"""
import os
import sys
import warnings

try:
    import pydicom
    import pydicom.values
except ImportError:
    print("pydicom is not installed (Debian: python3-pydicom)", file=sys.stderr)
    sys.exit(77)


def text(element):
    """The value as pydicom reads it, several values joined again by backslashes."""
    if element is None:
        return None
    value = element.value
    if isinstance(value, (list, tuple)) or type(value).__name__ == "MultiValue":
        return "\\".join(str(v) for v in value)
    return None if value is None else str(value)


def as_uid(raw):
    return text(pydicom.DataElement(0x00080018, "UI", pydicom.values.convert_UI(raw, True)))


def pydicom_identity(path):
    dataset = pydicom.dcmread(path, force=False)
    return (
        text(dataset.file_meta.get(0x00020003)),
        text(dataset.get(0x00080018)),
        text(dataset.get(0x0020000E)),
        text(dataset.get(0x0020000D)),
    )


def main(folder):
    warnings.simplefilter("ignore")  # pydicom warns of every oddity the fixtures hold
    differences = compared = unread = 0
    with open(os.path.join(folder, "answers.tsv"), encoding="ascii") as answers:
        for line in answers:
            name, *hexed = line.rstrip("\n").split("\t")
            if not hexed:
                continue
            # The connector's bytes as pydicom makes a UID of them (it also strips white space),
            # so that only a different element, not its reading, counts as a difference.
            connector = [as_uid(bytes.fromhex(uid)) for uid in hexed]
            compared += 1
            try:
                seen = pydicom_identity(os.path.join(folder, name))
            except Exception as error:  # whatever pydicom fails with, it reads no instance
                unread += 1
                print(f"{name}: pydicom reads nothing ({type(error).__name__}: {error})")
                continue
            if list(seen) != connector:
                differences += 1
                print(f"{name}: the connector reads {connector}, pydicom {seen}", file=sys.stderr)
    print(f"pydicom: {compared} identities compared, {differences} different, "
          f"{unread} files pydicom cannot read")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
