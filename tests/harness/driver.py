"""The output of dralin-driver, the program that runs the module's entry
points on request fixtures without a web server."""


def parse_driver_output(data):
    """The driver's output as a list of records (dicts of field -> bytes); the
    first record holds what came before the first "== " line."""
    records = [{}]
    position = 0
    while position < len(data):
        end = data.index(b"\n", position)
        line = data[position:end]
        position = end + 1
        key, _, value = line.partition(b" ")
        if key == b"==":
            kind, _, name = value.partition(b" ")
            records.append({"kind": kind, "name": name.decode()})
            continue
        field = key.decode()
        if field in ("reply", "log"):
            length = int(value)
            block = data[position:position + length]
            position += length + 1
            if field in records[-1]:
                records[-1].setdefault(field + "s", [records[-1][field]]).append(block)
            records[-1][field] = block
        else:
            records[-1].setdefault(field + "-all", []).append(value)
            records[-1][field] = value
    return records
