#!/usr/bin/env bash
# Three rules of the tree that no compiler checks:
# - a program folder includes no other program folder's headers (what two
#   programs share lives in common/);
# - the names of the shared files are spelled, as string literals of program
#   code, only in common/ (tests, comments, help texts and docs may name them);
# - common/'s layers include only downwards (base, platform, formats, model).
# Prints each breach and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

programs=(kernel service tray alert mailer svcctl display bridge korvalctl trap)
failed=0

for program in "${programs[@]}"; do
  others=$(printf '%s\n' "${programs[@]}" | grep -vx "$program" | paste -sd '|')
  if grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($others)/" \
      --include='*.h' --include='*.cpp' "$program"; then
    echo "check_layout: $program/ includes the headers of another program folder" >&2
    failed=1
  fi
done

# common/ is in layers, each including only itself and the layers below it:
# base, then platform, then formats, then model. The GUI code (common/gui) and
# the service control code (common/service_control) stand beside them on top;
# no layer includes either. Every file of common/ lives in one of these folders.
if ! python3 - <<'PY'; then
import pathlib, re, sys

layers = ["base", "platform", "formats", "model"]
beside = ["gui", "service_control"]
include = re.compile(r'^[ \t]*#[ \t]*include[ \t]*[<"]common/([^/">]+)/', re.M)
breaches = 0
for path in sorted(pathlib.Path("common").rglob("*")):
    if path.suffix not in (".h", ".cpp"):
        continue
    parts = path.parts
    folder = parts[1] if len(parts) > 2 else ""
    if folder not in layers + beside:
        print(f"{path}: common/ holds its code in {', '.join(layers + beside)}")
        breaches += 1
        continue
    allowed = layers[: layers.index(folder) + 1] if folder in layers else layers + [folder]
    text = path.read_text(errors="replace")
    for match in include.finditer(text):
        if match.group(1) not in allowed:
            line = text.count("\n", 0, match.start()) + 1
            print(f"{path}:{line}: common/{folder} includes common/{match.group(1)}, "
                  f"which is not below it")
            breaches += 1
sys.exit(1 if breaches else 0)
PY
  echo "check_layout: a layer of common/ includes one above it" >&2
  failed=1
fi

# A literal whose whole text is one of the names (any letter case, with or
# without a folder in front) counts; a longer text that mentions one does not.
# Comments are left out.
if ! python3 - "${programs[@]}" <<'PY'; then
import pathlib, re, sys

names = ["UserPath.dat", "KORVALManager.ini", "GroupList.txt", "GroupName.txt",
         "LastEvent.Txt", "Cmd.Dat", "Cmdbuffer.Dat", "IPList.txt",
         "UPSNameList.txt", "DisData.Dat", "KORVAL.ini", "TrapPoll.Dat",
         "TrapState.json"]
wanted = re.compile(r"(?:^|/)(?:%s)$" % "|".join(map(re.escape, names)), re.I)
token = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\((.*?)\)\1"|"((?:\\.|[^"\\\n])*)"'
                   r"|'(?:\\.|[^'\\\n])*'", re.S)
breaches = 0
for folder in sys.argv[1:]:
    for path in sorted(pathlib.Path(folder).rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        text = path.read_text(errors="replace")
        for match in token.finditer(text):
            literal = match.group(2) if match.group(2) is not None else match.group(3)
            if literal is not None and wanted.search(literal):
                line = text.count("\n", 0, match.start()) + 1
                print(f"{path}:{line}: \"{literal}\" belongs in common/formats/data_root.h")
                breaches += 1
sys.exit(1 if breaches else 0)
PY
  echo "check_layout: shared file names spelled outside common/" >&2
  failed=1
fi

exit "$failed"
