"""The rules that choose the CMD3 answer: {"default": A, "by_hash": {...}, "by_uin":
{...}, "by_version": {...}} with A = {"nRet": 0|1|2, "config": "<xml ...>"}."""
import json

# The answer when the rules name nothing: details wanted, no offers.
DEFAULT_ANSWER = {"nRet": 0, "config": '<?xml version="1.0" encoding="utf-8"?><Config></Config>'}


def check_answer(answer, where):
    if not isinstance(answer, dict) or answer.get("nRet") not in (0, 1, 2):
        raise ValueError("%s: an answer is {\"nRet\": 0|1|2, \"config\": \"...\"}" % where)
    if not isinstance(answer.get("config", ""), str):
        raise ValueError("%s: \"config\" must be a text" % where)
    return {"nRet": answer["nRet"], "config": answer.get("config", "")}


def load_rules(path):
    if not path:
        return {"default": dict(DEFAULT_ANSWER), "by_hash": {}, "by_version": {}, "by_uin": {}}
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, dict):
        raise ValueError("rules: the top level must be an object")
    rules = {"default": check_answer(data.get("default", DEFAULT_ANSWER), "default")}
    for table in ("by_hash", "by_version", "by_uin"):
        entries = data.get(table, {})
        if not isinstance(entries, dict):
            raise ValueError("rules: %s must be an object" % table)
        rules[table] = {(k.upper() if table == "by_hash" else str(k)): check_answer(v, "%s[%s]" % (table, k))
                        for k, v in entries.items()}
    return rules


def match_rules(rules, fields):
    """First match wins: crash hash, account, version (as text or number), default."""
    h = fields.get("crash_hash", "")
    if h and h in rules["by_hash"]:
        return rules["by_hash"][h], "hash"
    uin = fields.get("UIN", "")
    if uin in rules["by_uin"]:
        return rules["by_uin"][uin], "uin"
    ver = fields.get("AppVer", "")
    for candidate in (fields.get("version_text", ""), ver):
        if candidate and candidate in rules["by_version"]:
            return rules["by_version"][candidate], "version"
    return rules["default"], "default"

