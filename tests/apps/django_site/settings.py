"""A small Django site run on gunicorn behind the gateway: a login with a
session and CSRF-protected forms, uploads and downloads. Paths of its data
come from the environment (APP_DB, APP_FILES, APP_LOG), and so does
the API token (APP_API_TOKEN)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

SECRET_KEY = "tests-only-not-a-secret-0123456789abcdefghijklmnopqrstuvwxyz"
DEBUG = False
ALLOWED_HOSTS = ["*"]
INSTALLED_APPS = [
    "django.contrib.auth",
    "django.contrib.contenttypes",
    "django.contrib.sessions",
]
MIDDLEWARE = [
    "record.RecordMiddleware",
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.middleware.common.CommonMiddleware",
    "django.middleware.http.ConditionalGetMiddleware",
    "django.middleware.csrf.CsrfViewMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
]
ROOT_URLCONF = "urls"
TEMPLATES = [{
    "BACKEND": "django.template.backends.django.DjangoTemplates",
    "DIRS": [os.path.join(HERE, "templates")],
    "OPTIONS": {"context_processors": ["django.template.context_processors.request"]},
}]
DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3",
                         "NAME": os.environ.get("APP_DB", os.path.join(HERE, "db.sqlite3"))}}
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"
LOGIN_URL = "/login/"
LOGIN_REDIRECT_URL = "/account/"
LOGOUT_REDIRECT_URL = "/login/"
# Behind a proxy that says so (the gateway with XForwarded=1).
USE_X_FORWARDED_HOST = True
SECURE_PROXY_SSL_HEADER = ("HTTP_X_FORWARDED_PROTO", "https")
# Uploads larger than this go to temporary files, as in production.
FILE_UPLOAD_MAX_MEMORY_SIZE = 2621440
USE_TZ = True
APP_FILES = os.environ.get("APP_FILES", HERE)
APP_LOG = os.environ.get("APP_LOG", os.devnull)
# The largest body /limited/ takes; a larger one is refused before it is read.
LIMITED_BODY = 1_000_000
API_TOKEN = os.environ.get("APP_API_TOKEN", "tests-token-7f3a")
