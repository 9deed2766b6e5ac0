"""Loopback ports for the servers a test starts and for targets that refuse."""
import socket


def free_port():
    """A loopback port that nothing listens on (bound to port 0 and released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
