"""Writes one JSON line per request to APP_LOG: what the application
received (method, path, query, headers, client address and port, what the
view read of the body) and the status it answered with."""
import json
import threading

from django.conf import settings

_lock = threading.Lock()


class RecordMiddleware:
    def __init__(self, get_response):
        self.get_response = get_response

    def __call__(self, request):
        meta = request.META
        headers = {key[5:].replace("_", "-").title(): value
                   for key, value in meta.items() if key.startswith("HTTP_")}
        for key in ("CONTENT_LENGTH", "CONTENT_TYPE"):
            if meta.get(key):
                headers[key.replace("_", "-").title()] = meta[key]
        request.record = {"method": request.method, "path": request.path,
                          "query": meta.get("QUERY_STRING", ""), "headers": headers,
                          "remote": meta.get("REMOTE_ADDR", ""),
                          "remotePort": str(meta.get("REMOTE_PORT", "")),
                          "protocol": meta.get("SERVER_PROTOCOL", "")}
        response = self.get_response(request)
        request.record["status"] = response.status_code
        with _lock, open(settings.APP_LOG, "a") as log:
            log.write(json.dumps(request.record) + "\n")
        return response
