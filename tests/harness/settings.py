"""The module's settings files."""
import os


def settings_text(**keys):
    """A settings file with the given keys of the section Forward, in order."""
    lines = ["[Forward]"] + [f"{name}={value}" for name, value in keys.items()]
    return "\n".join(lines) + "\n"


def write_settings(path, text):
    """Replaces the settings file at path at once (a new file renamed over
    it), so that a request never reads it half written. text is str or bytes."""
    data = text.encode("latin-1") if isinstance(text, str) else text
    temporary = path + ".new"
    with open(temporary, "wb") as file:
        file.write(data)
    os.replace(temporary, path)
