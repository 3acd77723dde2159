"""A message's files on disk: written and synced in a staging folder of their own,
then moved under the message's id while its row is committed."""
import os
import shutil
import time
import uuid

# A staging folder this old belongs to a server that was killed mid-message.
STALE_STAGING = 3600.0


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_durably(path, data):
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


class FilesFolder:
    """DATA/files/<id>/<name>; names are the server's own ("detail1.txt", "detail2.zip")."""

    def __init__(self, root):
        self.root = root
        os.makedirs(root, exist_ok=True)

    def path(self, msg_id, name):
        return os.path.join(self.root, str(int(msg_id)), name)

    def stage(self, files):
        """-> the staging folder holding `files` ({name: bytes}) on disk, or None."""
        if not files:
            return None
        folder = os.path.join(self.root, ".staging-" + uuid.uuid4().hex)
        os.makedirs(folder)
        try:
            for name, data in files.items():
                write_durably(os.path.join(folder, name), data)
            fsync_dir(folder)
        except BaseException:
            shutil.rmtree(folder, ignore_errors=True)
            raise
        return folder

    def place(self, staged, msg_id, sync=True):
        """Moves a staging folder under its id (synced with sync_root before the
        commit). A folder of this id left by a message that never committed is stale."""
        target = os.path.join(self.root, str(int(msg_id)))
        shutil.rmtree(target, ignore_errors=True)
        os.rename(staged, target)
        if sync:
            self.sync_root()

    def unplace(self, staged, msg_id):
        os.rename(os.path.join(self.root, str(int(msg_id))), staged)

    def sync_root(self):
        fsync_dir(self.root)

    def discard(self, folder):
        if folder:
            shutil.rmtree(folder, ignore_errors=True)

    def remove(self, msg_id):
        shutil.rmtree(os.path.join(self.root, str(int(msg_id))), ignore_errors=True)

    def sweep_staging(self):
        """Removes what killed servers left; another server's message in progress is
        younger than STALE_STAGING."""
        now = time.time()
        for name in os.listdir(self.root):
            path = os.path.join(self.root, name)
            try:
                if name.startswith(".staging-") and now - os.path.getmtime(path) > STALE_STAGING:
                    shutil.rmtree(path, ignore_errors=True)
            except OSError:
                pass
