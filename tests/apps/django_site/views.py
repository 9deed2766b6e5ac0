import hashlib
import os
import re

from django.conf import settings
from django.contrib.auth.decorators import login_required
from django.http import HttpResponse, JsonResponse
from django.shortcuts import redirect, render
from django.views.decorators.csrf import csrf_exempt
from django.views.decorators.http import require_http_methods
from django.views.static import serve


def _digest(chunks):
    digest, size = hashlib.sha256(), 0
    for chunk in chunks:
        digest.update(chunk)
        size += len(chunk)
    return {"size": size, "sha256": digest.hexdigest()}


def _stream(request, piece=1 << 16):
    while True:
        chunk = request.read(piece)
        if not chunk:
            return
        yield chunk


@login_required
@require_http_methods(["GET", "POST"])
def account(request):
    notes = request.session.setdefault("notes", [])
    if request.method == "POST":
        notes.append(request.POST.get("note", ""))
        request.session.modified = True
        return redirect("/account/")
    return render(request, "account.html", {"notes": notes})


@login_required
@require_http_methods(["POST"])
def ajax_note(request):
    """A note posted by the page's script, the CSRF token in a header."""
    notes = request.session.setdefault("notes", [])
    notes.append(request.POST.get("note", ""))
    request.session.modified = True
    return JsonResponse({"notes": notes})


@csrf_exempt
def api_notes(request):
    """An API for programs: a bearer token, no session."""
    if request.META.get("HTTP_AUTHORIZATION") != "Bearer " + settings.API_TOKEN:
        response = JsonResponse({"error": "token required"}, status=401)
        response["WWW-Authenticate"] = "Bearer"
        return response
    return JsonResponse({"notes": ["from the API"]})


def whoami(request):
    """What the application makes of where it is served and who asks."""
    forwarded = request.META.get("HTTP_X_FORWARDED_FOR", "")
    return JsonResponse({
        "absolute": request.build_absolute_uri("/account/"),
        "secure": request.is_secure(),
        "client": forwarded.split(",")[-1].strip() if forwarded else request.META["REMOTE_ADDR"],
    })


@csrf_exempt
@require_http_methods(["POST"])
def upload(request):
    files = [dict(field=field, name=f.name, **_digest(f.chunks()))
             for field, f in request.FILES.items()]
    request.record["body"] = {"files": files, "fields": request.POST.dict()}
    return JsonResponse(request.record["body"])


@csrf_exempt
@require_http_methods(["PUT"])
def put(request, name):
    request.record["body"] = dict(name=name, **_digest(_stream(request)))
    return JsonResponse(request.record["body"], status=201)


@csrf_exempt
@require_http_methods(["POST"])
def limited(request):
    """Refuses a body over its limit from the announced length, unread."""
    if int(request.META.get("CONTENT_LENGTH") or 0) > settings.LIMITED_BODY:
        request.record["body"] = {"refused": True}
        return HttpResponse("too large\n", status=413, content_type="text/plain")
    request.record["body"] = _digest(_stream(request))
    return JsonResponse(request.record["body"])


def page(request):
    return HttpResponse("a page with an entity tag\n", content_type="text/plain")


def files(request, path):
    """The static files view, with a single byte range as servers give it."""
    wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", request.META.get("HTTP_RANGE", ""))
    full = os.path.join(settings.APP_FILES, os.path.basename(path))
    if request.method != "GET" or not wanted or not os.path.isfile(full):
        return serve(request, path, document_root=settings.APP_FILES)
    size = os.path.getsize(full)
    first = int(wanted.group(1))
    last = min(int(wanted.group(2) or size - 1), size - 1)
    if first > last:
        response = HttpResponse(status=416)
        response["Content-Range"] = "bytes */%d" % size
        return response
    with open(full, "rb") as content:
        content.seek(first)
        response = HttpResponse(content.read(last - first + 1), status=206,
                                content_type="application/octet-stream")
    response["Content-Range"] = "bytes %d-%d/%d" % (first, last, size)
    return response
