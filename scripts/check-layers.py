#!/usr/bin/env python3
"""Holds the walls between pelkar's parts over the sources.

Every #include of every source is resolved the way a compiler given every
include folder of the tree would resolve it (beside the including file first,
then each folder), so an include that the build's own include paths would
refuse is found here too, named with the file, the line and the rule it
breaks. Exits 1 when any include breaks a rule. tests/check_layers_test.py
holds each rule to a table of cases.

    check-layers.py [ROOT]
"""
import pathlib
import re
import sys

ROOT = pathlib.Path()
BACK_ENDS = []
INCLUDE_FOLDERS = []
FACES = set()


def configure(root: pathlib.Path) -> None:
    """Reads the tree at `root`: its back ends are the folders accel/<name>/ with a CMakeLists.txt."""
    global ROOT, BACK_ENDS, INCLUDE_FOLDERS, FACES
    ROOT = pathlib.Path(root)
    BACK_ENDS = sorted(p.parent.name for p in ROOT.glob("accel/*/CMakeLists.txt"))
    # Every include folder of the tree; the build gives each target a few of them.
    INCLUDE_FOLDERS = [
        "",  # the tests' view of the tree
        "accel/include",
        "accel/back_end",
        "reduction/include",
        "reduction",
        "selftest/include",
        "mpi/include",
        "cpu/include",
    ] + [f"accel/{name}/include" for name in BACK_ENDS]
    FACES = {"runtime face", "engine face", "cpu"} | {f"{name} face" for name in BACK_ENDS}


SOURCES = ("*.cpp", "*.hpp", "*.h", "*.comp", "*.glsl", "*.inc")
CHECKED = ["accel", "reduction", "selftest", "driver", "mpi", "bench", "cpu", "examples"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def part_of(path: pathlib.PurePosixPath) -> str:
    """The part a file of the tree belongs to."""
    parts = path.parts
    top = parts[0]
    if top == "accel":
        if parts[1] == "include":
            return "runtime face"
        if parts[1] == "back_end":
            return "back-end interface"
        if parts[1] in BACK_ENDS:
            return f"{parts[1]} face" if parts[2] == "include" else f"{parts[1]} back end"
        return "runtime core"
    if top == "reduction":
        return "engine face" if parts[1] == "include" else "engine"
    if top == "selftest":
        return "self-test"
    if top == "mpi":
        return "mpi face" if parts[1] == "include" else "mpi"
    return top  # driver, bench, cpu, examples


PROGRAMS = {"driver", "self-test", "mpi", "bench", "examples"}


def rule_broken(includer: str, included: str):
    """The rule that an include from `includer` of `included` breaks, or None."""
    if includer == included:
        return None
    if included == "cpu":
        return None
    if includer == "cpu":
        return "cpu/ includes only the standard library and itself"
    if includer in PROGRAMS or includer in {"mpi face"}:
        if included in {"runtime face", "engine face"}:
            return None
        if included.endswith(" back end"):
            return "the driver, the self-test library, the MPI part and the bench reach no back end's private header"
        if included in FACES or included in {"self-test", "mpi face"}:
            return None
        return f"the {includer} sees public faces only, not the {included}"
    if includer in {"engine", "engine face"}:
        if included in FACES:
            return None
        return f"the engine sees public faces only, not the {included}"
    if includer in {"runtime core", "runtime face", "back-end interface"}:
        if included in {"runtime core", "runtime face", "back-end interface"}:
            return None
        return f"the runtime core knows no engine, driver or back end, but reaches the {included}"
    if includer.endswith(" back end") or (includer.endswith(" face") and includer not in {"runtime face", "engine face"}):
        own = includer.split()[0]
        if included in {"runtime face", "back-end interface"} or included.split()[0] == own:
            if includer.endswith(" face") and included == "back-end interface":
                return f"the {includer} is public and cannot reach the back-end interface"
            return None
        if included.split()[0] in BACK_ENDS:
            return "the back ends never include each other"
        return f"the {includer} knows no engine or driver, but reaches the {included}"
    return None


def resolve(source: pathlib.Path, quoted: bool, name: str):
    candidates = [source.parent / name] if quoted else []
    candidates += [ROOT / folder / name for folder in INCLUDE_FOLDERS]
    for candidate in candidates:
        if candidate.is_file():
            return candidate.resolve()
    return None  # the standard library, a system header or a generated file


def main() -> int:
    broken = 0
    for folder in CHECKED:
        for pattern in SOURCES:
            for source in sorted((ROOT / folder).rglob(pattern)):
                relative = pathlib.PurePosixPath(source.relative_to(ROOT).as_posix())
                includer = part_of(relative)
                for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = resolve(source, match.group(1) == '"', match.group(2))
                    if target is None or ROOT.resolve() not in target.parents:
                        continue
                    included = part_of(pathlib.PurePosixPath(target.relative_to(ROOT.resolve()).as_posix()))
                    rule = rule_broken(includer, included)
                    if rule:
                        print(f"check-layers: {relative}:{number}: includes {match.group(2)} "
                              f"({included}): {rule}", file=sys.stderr)
                        broken += 1
    if broken:
        print(f"check-layers: {broken} include(s) across a wall", file=sys.stderr)
        return 1
    print(f"check-layers: every include of {', '.join(CHECKED)} keeps to its walls")
    return 0


if __name__ == "__main__":
    configure(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent))
    sys.exit(main())
