"""A readable signature out of a report text: the exception, the crash module and
offset, the top frames of the call stack and the module table's keys (name, file
size, link time) by which the symbol store finds a module."""
import re

FRAME = re.compile(r"^0[xX]([0-9A-Fa-f]{8})\[([0-9A-Fa-f]{1,8})\] ([^:\r\n]{1,260}):")
MODULE = re.compile(r"^\[([0-9A-F]{8}),([0-9A-F]{1,8})\] (.{1,520}?) \[([^,\]]{0,64}),([^\]]{0,40})\] \[(\d{1,20})\]$")
TOP_FRAMES = 5
TEXT_LIMIT = 256 * 1024


class Frame:
    def __init__(self, base, offset, module, searched):
        self.base = base
        self.offset = offset
        self.module = module
        self.searched = searched  # found by searching the stack, not the frame chain
        self.symbol = None        # "function at file:line" once symbolicated

    @property
    def text(self):
        return "%s+0x%X" % (self.module, self.offset)


class Signature:
    def __init__(self):
        self.exception = ""
        self.error = ""
        self.frames = []
        self.modules = {}  # lower-case base name -> (name, file size, stamp text)

    @property
    def crash_module(self):
        return self.frames[0].text if self.frames else ""

    def top(self, n=TOP_FRAMES):
        return self.frames[:n]


def base_name(path):
    return re.split(r"[\\/]", path)[-1]


def parse_report(text):
    sig = Signature()
    section = None
    for line in text[:TEXT_LIMIT].splitlines():
        if line.startswith("Type: "):
            sig.exception = line[6:].strip()
        elif line.startswith("Error: ") and not sig.error:
            sig.error = line[7:].strip()
        elif line == "CallStack:":
            section = "stack"
        elif line == "Modules:":
            section = "modules"
        elif line.startswith("Regs:") or line.startswith("-----"):
            section = None
        elif section == "stack":
            m = FRAME.match(line)
            if m:
                sig.frames.append(Frame(int(m.group(1), 16), int(m.group(2), 16), m.group(3).strip(),
                                        line.startswith("0X")))
        elif section == "modules":
            m = MODULE.match(line.strip())
            if m:
                name = base_name(m.group(3))
                sig.modules[name.lower()] = (name, int(m.group(6)), m.group(5).strip())
    return sig
