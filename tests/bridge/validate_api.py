"""Validates JSON documents against one definition of docs/api-v1.schema.json.

usage: validate_api.py SCHEMA DEFINITION FILE...
Exit status 0 when every file is valid, 1 with the first fault on stderr,
77 when the jsonschema module is missing (the caller skips then).
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(77)


def main():
    schema_path, definition, *documents = sys.argv[1:]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    target = {"$ref": "#/$defs/" + definition, "$defs": schema["$defs"]}
    validator = jsonschema.Draft202012Validator(target)
    for path in documents:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
        if errors:
            e = errors[0]
            print(f"{path}: {list(e.path)}: {e.message}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
