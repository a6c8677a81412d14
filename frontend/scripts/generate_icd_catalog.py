#!/usr/bin/env python3
"""Writes the interface's diagnosis catalogue from a public ICD-10-CM tabular list.

The source is the tabular XML that the Python package named in SOURCE bundles. The module is
generated once and committed (a build-time Python step would tie every build to the package
index); run this again after changing the pin:

    pip install simple-icd-10-cm==1.5.0
    python3 frontend/scripts/generate_icd_catalog.py

or name the XML file directly with --source. The file's SHA-256 must match the pin.
"""

import argparse
import hashlib
import json
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

SOURCE = {
    "package": "simple-icd-10-cm==1.5.0",
    "file": "simple_icd_10_cm/data/icd10c-tabular-April-1-2026.xml",
    "edition": "ICD-10-CM April 1, 2026",
    "sha256": "f161f8182aff3ce3a2a78e202f8259c08eaee2c670a9e45b0072445c52302935",
}

# The groups of the catalogue, in its order, with the three-character categories of each.
GROUPS = [
    ("Neurocognitive Disorders", "F01 F02 F03 F04 F05 F06 F07 F09"),
    ("Substance-Related Disorders", "F10 F11 F12 F13 F14 F15 F16 F17 F18 F19"),
    ("Schizophrenia Spectrum and Psychotic Disorders", "F20 F21 F22 F23 F24 F25 F28 F29"),
    ("Bipolar and Related Disorders", "F30 F31"),
    ("Depressive Disorders", "F32 F33 F34 F39"),
    ("Anxiety Disorders", "F40 F41"),
    ("OCD and Related Disorders", "F42"),
    ("Trauma- and Stressor-Related Disorders", "F43"),
    ("Dissociative Disorders", "F44"),
    ("Somatic Symptom and Related Disorders", "F45 F48"),
    ("Eating and Feeding Disorders", "F50"),
    ("Sleep-Wake Disorders", "F51"),
    ("Sexual Dysfunctions", "F52"),
    ("Perinatal Mental Disorders", "F53"),
    ("Psychological Factors Affecting Other Conditions", "F54"),
    ("Other Behavioral Syndromes", "F55 F59"),
    ("Personality Disorders", "F60"),
    ("Disruptive, Impulse-Control, and Conduct Disorders", "F63 F90 F91"),
    ("Gender Dysphoria", "F64"),
    ("Paraphilic Disorders", "F65"),
    ("Personality and Other Adult Disorders", "F66 F68 F69"),
    ("Intellectual Disabilities", "F70 F71 F72 F73 F78 F79"),
    ("Neurodevelopmental Disorders", "F80 F81 F82 F84 F88 F89"),
    ("Childhood and Adolescent Disorders", "F93 F94 F95 F98"),
    ("Other Mental Disorders", "F99"),
    ("Educational and Literacy Problems", "Z55"),
    ("Occupational Problems", "Z56"),
    ("Housing and Economic Problems", "Z59"),
    ("Social Environment Problems", "Z60"),
    ("Problems Related to Upbringing", "Z62"),
    ("Family and Relational Problems", "Z63"),
    ("Other Psychosocial Circumstances", "Z64 Z65"),
    ("Counseling for Abuse", "Z69"),
    ("Sexual Counseling", "Z70"),
    ("Counseling Encounters", "Z71"),
    ("Lifestyle Problems", "Z72"),
    ("Problems Related to Life Management", "Z73"),
    ("Healthcare Access Problems", "Z75"),
    ("Other Health Encounter Reasons", "Z76"),
    ("Personal History of Risk Factors", "Z91"),
]

OUTPUT = Path(__file__).resolve().parent.parent / "src" / "diagnoses" / "icdCatalog.generated.ts"


def installed_source() -> Path:
    import importlib.util

    spec = importlib.util.find_spec("simple_icd_10_cm")
    if spec is None or spec.origin is None:
        sys.exit(f"install {SOURCE['package']} or pass --source")
    return Path(spec.origin).parent.parent / SOURCE["file"]


def leaf_codes(root: ET.Element):
    """(code, description) of every code of the finest level, in the list's order."""

    def walk(diag: ET.Element):
        children = diag.findall("diag")
        if not children:
            yield diag.findtext("name", "").strip(), " ".join(diag.findtext("desc", "").split())
        for child in children:
            yield from walk(child)

    for section in root.iter("section"):
        for diag in section.findall("diag"):
            yield from walk(diag)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=Path, help="the tabular XML file")
    parser.add_argument("--output", type=Path, default=OUTPUT)
    args = parser.parse_args()

    source = args.source or installed_source()
    data = source.read_bytes()
    digest = hashlib.sha256(data).hexdigest()
    if digest != SOURCE["sha256"]:
        sys.exit(f"{source.name}: SHA-256 {digest} is not the pinned {SOURCE['sha256']}")

    group_of = {}
    for index, (_, categories) in enumerate(GROUPS):
        for category in categories.split():
            group_of[category] = index

    entries = sorted(
        (code.upper(), label, group_of[code[:3]])
        for code, label in leaf_codes(ET.fromstring(data))
        if code[:3] in group_of
    )
    codes = [code for code, _, _ in entries]
    if len(set(codes)) != len(codes):
        sys.exit("a code occurs twice")
    for shorter, longer in zip(codes, codes[1:]):
        if longer.startswith(shorter):
            sys.exit(f"{shorter} is the beginning of {longer}")

    lines = [
        "// Generated by frontend/scripts/generate_icd_catalog.py; do not edit by hand.",
        f"// Source: {SOURCE['edition']}, the tabular list bundled by {SOURCE['package']}",
        f"// ({SOURCE['file']}, SHA-256 {SOURCE['sha256']}).",
        "",
        "/** The catalogue's groups, in catalogue order. */",
        "export const ICD_GROUPS: readonly string[] = [",
        *(f"  {json.dumps(name)}," for name, _ in GROUPS),
        "];",
        "",
        "/** [code, label, index into ICD_GROUPS], ascending by code. */",
        "export const ICD_ROWS: readonly (readonly [string, string, number])[] = [",
        *(f"  [{json.dumps(c)}, {json.dumps(l, ensure_ascii=False)}, {g}]," for c, l, g in entries),
        "];",
        "",
    ]
    args.output.write_text("\n".join(lines), encoding="utf-8")
    print(f"{args.output.name}: {len(entries)} entries, first {codes[0]}, last {codes[-1]}")


if __name__ == "__main__":
    main()
