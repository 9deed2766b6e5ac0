from django.contrib.auth import views as auth
from django.urls import path

import views

urlpatterns = [
    path("login/", auth.LoginView.as_view(template_name="login.html")),
    path("logout/", auth.LogoutView.as_view()),
    path("account/", views.account),
    path("ajax/note/", views.ajax_note),
    path("api/notes/", views.api_notes),
    path("whoami/", views.whoami),
    path("upload/", views.upload),
    path("put/<str:name>", views.put),
    path("limited/", views.limited),
    path("page/", views.page),
    path("files/<path:path>", views.files),
]
