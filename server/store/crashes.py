"""What the crash page asks of a store, in SQL both backends run: totals over all
messages, never over a sample."""

SORTS = {"count": "crashes DESC, last DESC", "last": "last DESC, crashes DESC"}
GROUP_COLUMNS = ("crash_hash, SUM(CASE WHEN cmd = 3 THEN 1 ELSE 0 END) AS crashes, "
                 "SUM(CASE WHEN cmd = 4 THEN 1 ELSE 0 END) AS details, MIN(received) AS first, "
                 "MAX(received) AS last, COUNT(DISTINCT uin) AS accounts, COUNT(DISTINCT mid) AS machines")
CRASH_ROWS = "cmd IN (3, 4) AND crash_hash <> ''"


def _search(term):
    """-> (SQL condition, arguments) matching a hash, account, version or module."""
    if not term:
        return "", ()
    return (" AND crash_hash IN (SELECT crash_hash FROM messages WHERE crash_hash = ? OR uin = ? "
            "OR version = ? OR LOWER(module) = ?)", (term.upper(), term, term, term.lower()))


def _group(row):
    return {"hash": row[0], "crashes": int(row[1]), "details": int(row[2]), "first": row[3], "last": row[4],
            "accounts": int(row[5]), "machines": int(row[6])}


def group_page(store, search="", sort="count", offset=0, limit=50):
    """-> (number of groups matching, [group]) of one page."""
    cond, args = _search(search)
    total = store.query("SELECT COUNT(DISTINCT crash_hash) FROM messages WHERE %s%s" % (CRASH_ROWS, cond), args)[0][0]
    rows = store.query("SELECT %s FROM messages WHERE %s%s GROUP BY crash_hash ORDER BY %s LIMIT ? OFFSET ?" % (
        GROUP_COLUMNS, CRASH_ROWS, cond, SORTS.get(sort, SORTS["count"])), args + (limit, offset))
    return int(total), [_group(r) for r in rows]


def one_group(store, crash_hash):
    rows = store.query("SELECT %s FROM messages WHERE %s AND crash_hash = ? GROUP BY crash_hash" % (
        GROUP_COLUMNS, CRASH_ROWS), (crash_hash,))
    return _group(rows[0]) if rows else None


def _in(values):
    return ", ".join("?" * len(values))


def versions(store, hashes):
    """-> {hash: [(version, count)]}, most frequent first."""
    out = {h: [] for h in hashes}
    if hashes:
        for h, version, n in store.query(
                "SELECT crash_hash, version, COUNT(*) FROM messages WHERE cmd = 3 AND crash_hash IN (%s) "
                "GROUP BY crash_hash, version ORDER BY COUNT(*) DESC, version" % _in(hashes), tuple(hashes)):
            out[h].append((version, int(n)))
    return out


def per_day(store, hashes, first_day):
    """-> {hash: {day: count}} of CMD3 from first_day on."""
    out = {h: {} for h in hashes}
    if hashes:
        for h, day, n in store.query(
                "SELECT crash_hash, day, COUNT(*) FROM messages WHERE cmd = 3 AND day >= ? AND crash_hash IN (%s) "
                "GROUP BY crash_hash, day" % _in(hashes), (first_day,) + tuple(hashes)):
            out[h][int(day)] = int(n)
    return out


def newest_reports(store, hashes):
    """-> {hash: message id} of the newest CMD4 carrying a report text."""
    out = {}
    if hashes:
        for h, msg_id in store.query(
                "SELECT crash_hash, MAX(id) FROM messages WHERE cmd = 4 AND files LIKE ? AND crash_hash IN (%s) "
                "GROUP BY crash_hash" % _in(hashes), ("%detail1.txt%",) + tuple(hashes)):
            out[h] = msg_id
    return out


def totals(store):
    """-> (messages, crash hashes) of the whole store."""
    messages = store.query("SELECT COUNT(*) FROM messages")[0][0]
    hashes = store.query("SELECT COUNT(DISTINCT crash_hash) FROM messages WHERE %s" % CRASH_ROWS)[0][0]
    return int(messages), int(hashes)


def choices(store, mids, since):
    """-> [CMD5 rows] of these machines from `since` on: the users' send/refuse choices."""
    if not mids:
        return []
    rows = store.query("SELECT id, cmd, received, client, fields, files FROM messages WHERE cmd = 5 AND "
                       "received >= ? AND mid IN (%s) ORDER BY id" % _in(mids), (since,) + tuple(mids))
    return [store._row(r) for r in rows]


def group_messages(store, crash_hash, limit=200):
    rows = store.query("SELECT id, cmd, received, client, fields, files FROM messages WHERE %s AND crash_hash = ? "
                       "ORDER BY id DESC LIMIT ?" % CRASH_ROWS, (crash_hash, limit))
    return [store._row(r) for r in rows][::-1]
