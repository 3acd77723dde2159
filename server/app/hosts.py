"""The build's host settings ("host[:port]", or with an http:// or https:// scheme)."""


def host_port(text, default):
    """(host, port) of a setting; `default` when it names no port or no number."""
    text = (text or "").strip()
    for scheme in ("https://", "http://"):
        if text.startswith(scheme):
            text = text[len(scheme):]
    if ":" in text:
        host, port = text.rsplit(":", 1)
        return host, int(port) if port.isdigit() else default
    return text, default
