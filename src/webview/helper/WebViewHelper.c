/*
    tarnwick-webview-helper: hosts one WebKitGTK view inside a GtkPlug for a
    parent process that embeds the plug through XEmbed.

    The parent starts this program with one end of a socketpair on a file
    descriptor (3 unless "--socket-fd N" says otherwise). Both directions carry
    JSON objects, each preceded by its byte length as a 4-byte big-endian
    integer. Frames larger than kMaxFrameBytes, text that is not UTF-8 and JSON
    that does not parse to an object with a known "type" are dropped.

    Parent -> helper:
      {"type":"init","nativeIntegration":bool,"userScripts":[string...],"background":"#rrggbb"}
      {"type":"load","url":string}
      {"type":"emit","eventId":string,"payload":any}
      {"type":"resource","requestId":int,"found":bool,"status":int,"mimeType":string,"data":base64}

    Helper -> parent:
      {"type":"ready","windowId":int}          the GtkPlug's X window id
      {"type":"event","eventId":string,"payload":any}
      {"type":"resourceRequest","requestId":int,"path":string}
      {"type":"loaded","url":string} / {"type":"loadFailed","url":string}
      {"type":"crashed"} / {"type":"error","message":string}

    The helper exits as soon as its socket reaches end of file, so it can never
    outlive the component that started it.
*/

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

enum
{
    kMaxFrameBytes = 64 * 1024 * 1024
};

static const char* const kMessageHandlerName = "__juce__";
static const char* const kScheme = "juce";
static const char* const kDocumentRoot = "juce://juce.backend/";

/* Installed before any page script when native integration is on. Listeners get
   payloads already parsed; emitEvent posts the JSON text of {eventId, payload}. */
static const char* const kBackendScript =
    "(function () {\n"
    "  'use strict';\n"
    "  if (window.__JUCE__ && window.__JUCE__.backend) return;\n"
    "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
    "  var channel = handlers ? handlers.__juce__ : undefined;\n"
    "  var listeners = new Map();\n"
    "  var nextId = 1;\n"
    "  function removeListener(eventId, id) {\n"
    "    var entries = listeners.get(eventId);\n"
    "    if (entries) { entries.delete(id); if (entries.size === 0) listeners.delete(eventId); }\n"
    "  }\n"
    "  var backend = {\n"
    "    emitEvent: function (eventId, payload) {\n"
    "      if (!channel) return;\n"
    "      var text;\n"
    "      try { text = JSON.stringify({ eventId: String(eventId), payload: payload === undefined ? null : payload }); }\n"
    "      catch (e) { return; }\n"
    "      channel.postMessage(text);\n"
    "    },\n"
    "    addEventListener: function (eventId, fn) {\n"
    "      var key = String(eventId);\n"
    "      var id = nextId++;\n"
    "      if (!listeners.has(key)) listeners.set(key, new Map());\n"
    "      listeners.get(key).set(id, fn);\n"
    "      var remover = function () { removeListener(key, id); };\n"
    "      remover.eventId = key;\n"
    "      return remover;\n"
    "    },\n"
    "    removeEventListener: function (remover) {\n"
    "      if (typeof remover === 'function') remover();\n"
    "    },\n"
    "    emitByBackend: function (eventId, payload) {\n"
    "      var entries = listeners.get(String(eventId));\n"
    "      if (!entries) return;\n"
    "      Array.from(entries.values()).forEach(function (fn) {\n"
    "        try { fn(payload); } catch (e) { setTimeout(function () { throw e; }, 0); }\n"
    "      });\n"
    "    }\n"
    "  };\n"
    "  window.__JUCE__ = { backend: backend, initialisationData: {} };\n"
    "})();\n";

typedef struct
{
    int fd;
    GByteArray* inbox;
    guint64 skipRemaining;

    WebKitWebContext* webContext;
    WebKitWebView* view;
    GtkWidget* plug;
    gboolean initialised;
    char* pendingUrl;

    GHashTable* pendingRequests; /* request id -> WebKitURISchemeRequest* */
    guint64 nextRequestId;
} Helper;

static Helper helper;

/* ---------------------------------------------------------------------------------------------- */
static void exitNow (int status)
{
    /* Nothing here needs orderly teardown: the web and network processes notice
       their connection closing and end themselves. */
    _exit (status);
}

static void sendFrame (const char* json, size_t length)
{
    if (length > kMaxFrameBytes)
        return;

    size_t total = 4 + length;
    guint8* frame = g_malloc (total);
    frame[0] = (guint8) (length >> 24);
    frame[1] = (guint8) (length >> 16);
    frame[2] = (guint8) (length >> 8);
    frame[3] = (guint8) length;
    memcpy (frame + 4, json, length);

    size_t sent = 0;

    while (sent < total)
    {
        ssize_t written = send (helper.fd, frame + sent, total - sent, MSG_NOSIGNAL);

        if (written < 0)
        {
            if (errno == EINTR)
                continue;

            /* The parent is gone: there is nobody left to show the page to. */
            exitNow (0);
        }

        sent += (size_t) written;
    }

    g_free (frame);
}

static void sendString (GString* text)
{
    sendFrame (text->str, text->len);
    g_string_free (text, TRUE);
}

/* ---------------------------------------------------------------------------------------------- */
/* A small JSON reader. A JavaScriptCore context would parse JSON for us, but creating one
   in this (UI) process stops WebKit's web process from ever loading a page. Values are
   kept as spans of the original text: valid JSON text is also a valid JavaScript
   expression, so a payload can be handed to the page exactly as it arrived. */
typedef struct
{
    const char* begin;
    const char* end;
} Span;

enum
{
    kMaxJsonDepth = 512
};

static const char* skipSpace (const char* p, const char* end)
{
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
        ++p;

    return p;
}

static int hexValue (char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static const char* scanValue (const char* p, const char* end, int depth);

static const char* scanString (const char* p, const char* end)
{
    if (p >= end || *p != '"')
        return NULL;

    for (++p; p < end; ++p)
    {
        unsigned char c = (unsigned char) *p;

        if (c == '"')
            return p + 1;

        if (c < 0x20)
            return NULL;

        if (c == '\\')
        {
            if (++p >= end)
                return NULL;

            if (*p == 'u')
            {
                if (end - p < 5)
                    return NULL;

                for (int i = 1; i <= 4; ++i)
                    if (hexValue (p[i]) < 0)
                        return NULL;

                p += 4;
            }
            else if (strchr ("\"\\/bfnrt", *p) == NULL || *p == '\0')
            {
                return NULL;
            }
        }
    }

    return NULL;
}

static const char* scanDigits (const char* p, const char* end)
{
    const char* start = p;

    while (p < end && *p >= '0' && *p <= '9')
        ++p;

    return p > start ? p : NULL;
}

static const char* scanNumber (const char* p, const char* end)
{
    if (p < end && *p == '-')
        ++p;

    if (p < end && *p == '0')
        ++p;
    else if ((p = scanDigits (p, end)) == NULL)
        return NULL;

    if (p < end && *p == '.')
        if ((p = scanDigits (p + 1, end)) == NULL)
            return NULL;

    if (p < end && (*p == 'e' || *p == 'E'))
    {
        ++p;

        if (p < end && (*p == '+' || *p == '-'))
            ++p;

        if ((p = scanDigits (p, end)) == NULL)
            return NULL;
    }

    return p;
}

static const char* scanLiteral (const char* p, const char* end, const char* word)
{
    size_t length = strlen (word);
    return (size_t) (end - p) >= length && memcmp (p, word, length) == 0 ? p + length : NULL;
}

static const char* scanContainer (const char* p, const char* end, int depth, char close, int isObject)
{
    if (depth > kMaxJsonDepth)
        return NULL;

    p = skipSpace (p + 1, end);

    if (p < end && *p == close)
        return p + 1;

    for (;;)
    {
        if (isObject)
        {
            if ((p = scanString (p, end)) == NULL)
                return NULL;

            p = skipSpace (p, end);

            if (p >= end || *p != ':')
                return NULL;

            p = skipSpace (p + 1, end);
        }

        if ((p = scanValue (p, end, depth + 1)) == NULL)
            return NULL;

        p = skipSpace (p, end);

        if (p < end && *p == ',')
        {
            p = skipSpace (p + 1, end);
            continue;
        }

        return p < end && *p == close ? p + 1 : NULL;
    }
}

static const char* scanValue (const char* p, const char* end, int depth)
{
    if (p >= end)
        return NULL;

    switch (*p)
    {
        case '{': return scanContainer (p, end, depth, '}', 1);
        case '[': return scanContainer (p, end, depth, ']', 0);
        case '"': return scanString (p, end);
        case 't': return scanLiteral (p, end, "true");
        case 'f': return scanLiteral (p, end, "false");
        case 'n': return scanLiteral (p, end, "null");
        default: return scanNumber (p, end);
    }
}

/* The whole text must be one JSON object. */
static gboolean parseObject (const char* text, size_t length, Span* object)
{
    const char* end = text + length;
    const char* begin = skipSpace (text, end);

    if (begin >= end || *begin != '{')
        return FALSE;

    const char* after = scanValue (begin, end, 0);

    if (after == NULL || skipSpace (after, end) != end)
        return FALSE;

    object->begin = begin;
    object->end = after;
    return TRUE;
}

static void appendUtf8 (GString* out, gunichar c)
{
    char bytes[6];
    g_string_append_len (out, bytes, g_unichar_to_utf8 (c, bytes));
}

/* Decodes a scanned JSON string; lone surrogates become U+FFFD. */
static char* decodeString (Span s)
{
    GString* out = g_string_sized_new ((gsize) (s.end - s.begin));

    for (const char* p = s.begin + 1; p < s.end - 1; ++p)
    {
        if (*p != '\\')
        {
            g_string_append_c (out, *p);
            continue;
        }

        ++p;

        switch (*p)
        {
            case 'b': g_string_append_c (out, '\b'); break;
            case 'f': g_string_append_c (out, '\f'); break;
            case 'n': g_string_append_c (out, '\n'); break;
            case 'r': g_string_append_c (out, '\r'); break;
            case 't': g_string_append_c (out, '\t'); break;
            case 'u':
            {
                gunichar c = (gunichar) ((hexValue (p[1]) << 12) | (hexValue (p[2]) << 8) | (hexValue (p[3]) << 4)
                                         | hexValue (p[4]));
                p += 4;

                if (c >= 0xd800 && c < 0xdc00 && s.end - p > 6 && p[1] == '\\' && p[2] == 'u')
                {
                    gunichar low = (gunichar) ((hexValue (p[3]) << 12) | (hexValue (p[4]) << 8)
                                               | (hexValue (p[5]) << 4) | hexValue (p[6]));

                    if (low >= 0xdc00 && low < 0xe000)
                    {
                        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                        p += 6;
                    }
                }

                if ((c >= 0xd800 && c < 0xe000) || c == 0)
                    c = 0xfffd;

                appendUtf8 (out, c);
                break;
            }
            default: g_string_append_c (out, *p); break;
        }
    }

    return g_string_free (out, FALSE);
}

/* Finds a member of a scanned object by name. */
static gboolean findMember (Span object, const char* name, Span* value)
{
    const char* end = object.end - 1;
    const char* p = skipSpace (object.begin + 1, end);

    while (p < end && *p == '"')
    {
        Span key = { p, scanString (p, end) };
        p = skipSpace (key.end, end) + 1;
        p = skipSpace (p, end);

        Span member = { p, scanValue (p, end, 0) };
        p = skipSpace (member.end, end);

        if (p < end && *p == ',')
            p = skipSpace (p + 1, end);

        char* decoded = decodeString (key);
        gboolean matches = strcmp (decoded, name) == 0;
        g_free (decoded);

        if (matches)
        {
            *value = member;
            return TRUE;
        }
    }

    return FALSE;
}

static char* stringProperty (Span object, const char* name)
{
    Span value;

    if (! findMember (object, name, &value) || *value.begin != '"')
        return NULL;

    return decodeString (value);
}

static gboolean boolProperty (Span object, const char* name, gboolean fallback)
{
    Span value;

    if (! findMember (object, name, &value))
        return fallback;

    if (*value.begin == 't')
        return TRUE;

    if (*value.begin == 'f')
        return FALSE;

    return fallback;
}

/* A non-negative integer written in plain digits, below 2^53, or -1. */
static gint64 integerProperty (Span object, const char* name)
{
    Span value;

    if (! findMember (object, name, &value) || value.end - value.begin > 16)
        return -1;

    gint64 result = 0;

    for (const char* p = value.begin; p < value.end; ++p)
    {
        if (*p < '0' || *p > '9')
            return -1;

        result = result * 10 + (*p - '0');
    }

    return result;
}

/* Quotes text as a JSON string (the text is valid UTF-8). */
static char* quoteJson (const char* text)
{
    GString* out = g_string_new ("\"");

    for (const unsigned char* p = (const unsigned char*) (text != NULL ? text : ""); *p != 0; ++p)
    {
        if (*p == '"' || *p == '\\')
        {
            g_string_append_c (out, '\\');
            g_string_append_c (out, (char) *p);
        }
        else if (*p < 0x20)
        {
            g_string_append_printf (out, "\\u%04x", *p);
        }
        else
        {
            g_string_append_c (out, (char) *p);
        }
    }

    g_string_append_c (out, '"');
    return g_string_free (out, FALSE);
}

static void sendSimple (const char* type)
{
    GString* text = g_string_new (NULL);
    g_string_append_printf (text, "{\"type\":\"%s\"}", type);
    sendString (text);
}

static void sendWithUrl (const char* type, const char* url)
{
    char* quoted = quoteJson (url != NULL && g_utf8_validate (url, -1, NULL) ? url : "");
    GString* text = g_string_new (NULL);
    g_string_append_printf (text, "{\"type\":\"%s\",\"url\":%s}", type, quoted);
    g_free (quoted);
    sendString (text);
}

/* ---------------------------------------------------------------------------------------------- */
static void onScriptMessage (WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data)
{
    (void) manager;
    (void) data;

    JSCValue* message = webkit_javascript_result_get_js_value (result);

    if (message == NULL || ! jsc_value_is_string (message))
        return;

    char* text = jsc_value_to_string (message);
    Span object, eventId, payload;

    if (text != NULL && parseObject (text, strlen (text), &object) && findMember (object, "eventId", &eventId)
        && *eventId.begin == '"')
    {
        GString* frame = g_string_new ("{\"type\":\"event\",\"eventId\":");
        g_string_append_len (frame, eventId.begin, eventId.end - eventId.begin);
        g_string_append (frame, ",\"payload\":");

        if (findMember (object, "payload", &payload))
            g_string_append_len (frame, payload.begin, payload.end - payload.begin);
        else
            g_string_append (frame, "null");

        g_string_append_c (frame, '}');
        sendString (frame);
    }

    g_free (text);
}

static void onSchemeRequest (WebKitURISchemeRequest* request, gpointer data)
{
    (void) data;

    guint64 id = helper.nextRequestId++;
    g_hash_table_insert (helper.pendingRequests, g_memdup2 (&id, sizeof (id)), g_object_ref (request));

    const char* path = webkit_uri_scheme_request_get_path (request);
    char* quoted = quoteJson (path != NULL && *path != '\0' ? path : "/");

    GString* frame = g_string_new (NULL);
    g_string_append_printf (frame, "{\"type\":\"resourceRequest\",\"requestId\":%" G_GUINT64_FORMAT ",\"path\":%s}",
                            id, quoted);
    g_free (quoted);
    sendString (frame);
}

static void onLoadChanged (WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    (void) data;

    if (event == WEBKIT_LOAD_FINISHED)
        sendWithUrl ("loaded", webkit_web_view_get_uri (view));
}

static gboolean onLoadFailed (WebKitWebView* view, WebKitLoadEvent event, const char* uri, GError* error,
                              gpointer data)
{
    (void) view;
    (void) event;
    (void) error;
    (void) data;

    sendWithUrl ("loadFailed", uri);
    return FALSE;
}

/* Only our own documents may load: a page sent elsewhere would get the native bridge and
   the right to edit. The parent blanks a hidden page with about:blank, which holds nothing. */
static gboolean isAllowedDocument (const char* uri)
{
    return uri != NULL && (g_str_has_prefix (uri, kDocumentRoot) || strcmp (uri, "about:blank") == 0);
}

static gboolean onDecidePolicy (WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data)
{
    (void) view;
    (void) data;

    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        webkit_policy_decision_ignore (decision);
        return TRUE;
    }

    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
        const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));

        if (isAllowedDocument (uri))
            webkit_policy_decision_use (decision);
        else
            webkit_policy_decision_ignore (decision);

        return TRUE;
    }

    return FALSE;
}

static void onWebProcessTerminated (WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    (void) view;
    (void) reason;
    (void) data;

    sendSimple ("crashed");
}

/* The page never takes the keyboard: its windows do not ask for key events, so a key
   pressed with the pointer over the page travels up the window tree to the host's window
   (which holds the X input focus after every click) instead of stopping in WebKit. */
static void stopTakingKeys (GdkWindow* window)
{
    gdk_window_set_events (window, gdk_window_get_events (window) & ~(GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK));

    GList* children = gdk_window_get_children (window);

    for (GList* child = children; child != NULL; child = child->next)
        stopTakingKeys (GDK_WINDOW (child->data));

    g_list_free (children);
}

static void onPlugMapped (GtkWidget* widget, gpointer data)
{
    (void) data;

    if (gtk_widget_get_window (widget) != NULL)
        stopTakingKeys (gtk_widget_get_window (widget));
}

/* ---------------------------------------------------------------------------------------------- */
/* Paints the plug's X window with the page's ground: the server fills it on map and on every
   expose, before GTK or WebKit has drawn anything. */
static void paintWindowGround (GtkWidget* widget, gpointer data)
{
    const GdkRGBA* ground = data;
    GdkWindow* window = gtk_widget_get_window (widget);

    if (window != NULL)
    {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_rgba (window, ground);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
}

static void createView (gboolean nativeIntegration, const Span* userScripts, const char* background)
{
    static GdkRGBA ground = { 0.0, 0.0, 0.0, 1.0 };
    gboolean hasGround = background != NULL && gdk_rgba_parse (&ground, background);
    ground.alpha = 1.0;

    helper.webContext = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model (helper.webContext, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme (helper.webContext, kScheme, onSchemeRequest, NULL, NULL);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager (helper.webContext);
    webkit_security_manager_register_uri_scheme_as_secure (security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled (security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler (content, kMessageHandlerName);
    g_signal_connect (content, "script-message-received::__juce__", G_CALLBACK (onScriptMessage), NULL);

    if (nativeIntegration)
    {
        WebKitUserScript* script = webkit_user_script_new (kBackendScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script (content, script);
        webkit_user_script_unref (script);
    }

    if (userScripts != NULL && *userScripts->begin == '[')
    {
        const char* end = userScripts->end - 1;
        const char* p = skipSpace (userScripts->begin + 1, end);

        while (p < end)
        {
            Span item = { p, scanValue (p, end, 0) };

            if (*item.begin == '"')
            {
                char* source = decodeString (item);
                WebKitUserScript* script = webkit_user_script_new (source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                   NULL, NULL);
                webkit_user_content_manager_add_script (content, script);
                webkit_user_script_unref (script);
                g_free (source);
            }

            p = skipSpace (item.end, end);

            if (p < end && *p == ',')
                p = skipSpace (p + 1, end);
        }
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras (settings, FALSE);
    webkit_settings_set_enable_javascript (settings, TRUE);

    helper.view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW, "web-context", helper.webContext,
                                                 "user-content-manager", content, "settings", settings, NULL));
    g_object_unref (settings);
    g_object_unref (content);

    webkit_web_view_set_background_color (helper.view, &ground);

    g_signal_connect (helper.view, "load-changed", G_CALLBACK (onLoadChanged), NULL);
    g_signal_connect (helper.view, "load-failed", G_CALLBACK (onLoadFailed), NULL);
    g_signal_connect (helper.view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), NULL);
    g_signal_connect (helper.view, "decide-policy", G_CALLBACK (onDecidePolicy), NULL);

    helper.plug = gtk_plug_new (0);

    if (hasGround)
    {
        /* GTK's own window grey would show between the map and WebKit's first frame. */
        char* colour = gdk_rgba_to_string (&ground);
        char* css = g_strdup_printf ("plug, window { background-color: %s; }", colour);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data (provider, css, -1, NULL);
        gtk_style_context_add_provider (gtk_widget_get_style_context (helper.plug), GTK_STYLE_PROVIDER (provider),
                                        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref (provider);
        g_free (css);
        g_free (colour);
        g_signal_connect_after (helper.plug, "realize", G_CALLBACK (paintWindowGround), &ground);
    }

    gtk_container_add (GTK_CONTAINER (helper.plug), GTK_WIDGET (helper.view));
    g_signal_connect_after (helper.plug, "map", G_CALLBACK (onPlugMapped), NULL);
    gtk_widget_show_all (helper.plug);

    if (gtk_widget_get_window (helper.plug) != NULL)
        stopTakingKeys (gtk_widget_get_window (helper.plug));

    Window windowId = gtk_plug_get_id (GTK_PLUG (helper.plug));

    GString* frame = g_string_new (NULL);
    g_string_append_printf (frame, "{\"type\":\"ready\",\"windowId\":%lu}", (unsigned long) windowId);
    sendString (frame);

    helper.initialised = TRUE;

    if (helper.pendingUrl != NULL)
    {
        webkit_web_view_load_uri (helper.view, helper.pendingUrl);
        g_free (helper.pendingUrl);
        helper.pendingUrl = NULL;
    }
}

static void answerResource (Span message)
{
    gint64 id = integerProperty (message, "requestId");

    if (id < 0)
        return;

    guint64 key = (guint64) id;
    WebKitURISchemeRequest* request = g_hash_table_lookup (helper.pendingRequests, &key);

    if (request == NULL)
        return;

    g_object_ref (request);
    g_hash_table_remove (helper.pendingRequests, &key);

    gboolean found = boolProperty (message, "found", FALSE);
    char* mimeType = stringProperty (message, "mimeType");
    char* encoded = found ? stringProperty (message, "data") : NULL;

    gsize size = 0;
    guchar* bytes = NULL;

    if (encoded != NULL && *encoded != '\0')
        bytes = g_base64_decode (encoded, &size);

    GBytes* body = g_bytes_new_take (bytes, size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes (body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new (stream, (gint64) size);

    if (found)
    {
        webkit_uri_scheme_response_set_status (response, 200, "OK");
        webkit_uri_scheme_response_set_content_type (
            response, mimeType != NULL && *mimeType != '\0' ? mimeType : "application/octet-stream");
    }
    else
    {
        webkit_uri_scheme_response_set_status (response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type (response, "text/plain");
    }

    webkit_uri_scheme_request_finish_with_response (request, response);

    g_object_unref (response);
    g_object_unref (stream);
    g_bytes_unref (body);
    g_free (encoded);
    g_free (mimeType);
    g_object_unref (request);
}

static void emitToPage (Span message)
{
    Span eventId, payload;

    if (! helper.initialised || ! findMember (message, "eventId", &eventId) || *eventId.begin != '"')
        return;

    /* Both pieces were scanned as JSON, which is also valid JavaScript. */
    GString* script = g_string_new ("(function(){var j=window.__JUCE__;"
                                    "if(j&&j.backend&&typeof j.backend.emitByBackend==='function')"
                                    "j.backend.emitByBackend(");
    g_string_append_len (script, eventId.begin, eventId.end - eventId.begin);
    g_string_append_c (script, ',');

    if (findMember (message, "payload", &payload))
        g_string_append_len (script, payload.begin, payload.end - payload.begin);
    else
        g_string_append (script, "null");

    g_string_append (script, ");})();");

    webkit_web_view_evaluate_javascript (helper.view, script->str, (gssize) script->len, NULL, NULL, NULL, NULL, NULL);
    g_string_free (script, TRUE);
}

static void handleMessage (const char* text, size_t length)
{
    Span message;

    if (memchr (text, '\0', length) != NULL || ! g_utf8_validate (text, (gssize) length, NULL)
        || ! parseObject (text, length, &message))
        return;

    char* type = stringProperty (message, "type");

    if (type == NULL)
    {
    }
    else if (strcmp (type, "init") == 0)
    {
        if (! helper.initialised)
        {
            Span scripts;
            gboolean hasScripts = findMember (message, "userScripts", &scripts);
            char* background = stringProperty (message, "background");
            createView (boolProperty (message, "nativeIntegration", TRUE), hasScripts ? &scripts : NULL, background);
            g_free (background);
        }
    }
    else if (strcmp (type, "load") == 0)
    {
        char* url = stringProperty (message, "url");

        if (url != NULL)
        {
            if (helper.initialised)
            {
                webkit_web_view_load_uri (helper.view, url);
                g_free (url);
            }
            else
            {
                g_free (helper.pendingUrl);
                helper.pendingUrl = url;
            }
        }
    }
    else if (strcmp (type, "emit") == 0)
    {
        emitToPage (message);
    }
    else if (strcmp (type, "resource") == 0)
    {
        answerResource (message);
    }

    g_free (type);
}

/* Splits the byte stream into frames; frames over the limit are skipped unread. */
static void consumeInbox (void)
{
    GByteArray* inbox = helper.inbox;
    size_t offset = 0;

    for (;;)
    {
        size_t available = inbox->len - offset;

        if (helper.skipRemaining > 0)
        {
            size_t skip = available < helper.skipRemaining ? available : (size_t) helper.skipRemaining;
            offset += skip;
            helper.skipRemaining -= skip;

            if (helper.skipRemaining > 0)
                break;

            continue;
        }

        if (available < 4)
            break;

        const guint8* header = inbox->data + offset;
        guint32 length = ((guint32) header[0] << 24) | ((guint32) header[1] << 16) | ((guint32) header[2] << 8)
                         | (guint32) header[3];

        if (length > kMaxFrameBytes)
        {
            offset += 4;
            helper.skipRemaining = length;
            continue;
        }

        if (available < 4 + (size_t) length)
            break;

        /* A NUL-terminated copy: the frame is handed on as a C string. */
        char* body = g_strndup ((const char*) inbox->data + offset + 4, length);
        offset += 4 + (size_t) length;
        handleMessage (body, length);
        g_free (body);
    }

    if (offset > 0)
        g_byte_array_remove_range (inbox, 0, (guint) offset);
}

static gboolean onSocketReady (gint fd, GIOCondition condition, gpointer data)
{
    (void) condition;
    (void) data;

    guint8 buffer[65536];

    for (;;)
    {
        ssize_t count = recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);

        if (count > 0)
        {
            g_byte_array_append (helper.inbox, buffer, (guint) count);
            continue;
        }

        if (count == 0)
            exitNow (0);

        if (errno == EINTR)
            continue;

        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;

        exitNow (0);
    }

    consumeInbox();
    return G_SOURCE_CONTINUE;
}

/* ---------------------------------------------------------------------------------------------- */
static void closeInheritedDescriptors (int keep)
{
    /* A host may leak descriptors without close-on-exec; holding another
       component's socket open would keep its helper from ever seeing end of file. */
    if (keep > 3)
        close_range (3, (unsigned int) keep - 1, 0);

    close_range ((unsigned int) keep + 1, ~0U, 0);
}

int main (int argc, char** argv)
{
    int fd = 3;

    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp (argv[i], "--socket-fd") == 0)
            fd = atoi (argv[i + 1]);

    if (fd < 0 || fcntl (fd, F_GETFD) < 0)
    {
        fprintf (stderr, "tarnwick-webview-helper: no socket on descriptor %d\n", fd);
        return 2;
    }

    closeInheritedDescriptors (fd);
    signal (SIGPIPE, SIG_IGN);
    fcntl (fd, F_SETFD, FD_CLOEXEC);

    memset (&helper, 0, sizeof (helper));
    helper.fd = fd;
    helper.inbox = g_byte_array_new();
    helper.nextRequestId = 1;
    helper.pendingRequests = g_hash_table_new_full (g_int64_hash, g_int64_equal, g_free, g_object_unref);

    /* XEmbed exists only on X11 (XWayland included). */
    gdk_set_allowed_backends ("x11");

    if (! gtk_init_check (&argc, &argv))
    {
        GString* text = g_string_new ("{\"type\":\"error\",\"message\":\"no X11 display\"}");
        sendString (text);
        return 1;
    }

    g_unix_fd_add (fd, G_IO_IN | G_IO_HUP | G_IO_ERR, onSocketReady, NULL);
    gtk_main();
    return 0;
}
