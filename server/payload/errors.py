"""What refused input raises, from any part of the decoding."""


class BadInput(Exception):
    """Refused input: an HTTP status and the text of the log line."""

    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason
