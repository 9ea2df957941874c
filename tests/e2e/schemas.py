# SPDX-License-Identifier: GPL-3.0-or-later
"""The published JSON Schemas of docs/schema/, ready to validate documents with:

    validate(document, "audio-status")      # raises jsonschema.ValidationError

Schemas refer to each other by their "urn:brisant:schema:NAME" ids; every schema of the folder is
in the store, so no reference is fetched from anywhere."""
import json
import pathlib

import jsonschema

SCHEMA_DIR = pathlib.Path(__file__).resolve().parents[2] / "docs" / "schema"


def _load():
    schemas = {}
    for path in sorted(SCHEMA_DIR.glob("*.schema.json")):
        schema = json.loads(path.read_text(encoding="utf-8"))
        jsonschema.Draft202012Validator.check_schema(schema)
        schemas[path.name.removesuffix(".schema.json")] = schema
    return schemas


SCHEMAS = _load()
_STORE = {schema["$id"]: schema for schema in SCHEMAS.values()}


def validator(name):
    schema = SCHEMAS[name]
    resolver = jsonschema.RefResolver(schema["$id"], schema, store=_STORE)
    return jsonschema.Draft202012Validator(schema, resolver=resolver,
                                           format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)


def validate(document, name):
    validator(name).validate(document)
