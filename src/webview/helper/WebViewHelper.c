/*
    tarnwick-webview-helper: hosts WebKitGTK views, each inside its own GtkPlug, for
    a parent process that embeds the plugs through XEmbed. One helper serves every
    view of its parent: the views share one web context and are related views, so
    WebKit runs one web process and one network process for all of them.

    The parent starts this program with one end of a socketpair on a file
    descriptor (3 unless "--socket-fd N" says otherwise). Both directions carry
    JSON objects, each preceded by its byte length as a 4-byte big-endian
    integer. Frames larger than kMaxFrameBytes, text that is not UTF-8 and JSON
    that does not parse to an object with a known "type" are dropped. Every
    message about a view names it by the parent's id for it ("view", from 1).

    Parent -> helper:
      {"type":"open","view":int,"nativeIntegration":bool,"userScripts":[string...],"background":"#rrggbb",
       "reuseKey":string}
          With a reuse key, the page of the last view closed with the same key (kept
          loaded and hidden) is shown again instead of a new one, and a "load" of the
          address it already shows does nothing: a reopen shows at once. The parent gives
          a key only to views whose pages it serves identically.
      {"type":"spare","view":int,"url":string,"width":int,"height":int, and the members of "open"
       with a reuseKey}
          Loads the page at url in a view that is not shown (drawn off screen at width x height
          pixels, when given, then hidden), for the next "open" with that
          reuse key: once loaded it is kept as if a view showing it had been closed. Until
          then the view id names it (its resource requests, "loaded", "loadFailed" or
          "crashed"); "loaded" comes at once when a page with the key is already kept.
      {"type":"load","view":int,"url":string}
      {"type":"emit","view":int,"eventId":string,"payload":any}
      {"type":"resource","view":int,"requestId":int,"found":bool,"mimeType":string,"key":string,"data":base64}
          With a key, the bytes are kept under it (up to kMaxKeptResources of at most
          kMaxKeptResourceBytes each, the same limits the parent applies), and a later
          answer with that key and no data is answered from what was kept.
      {"type":"close","view":int}

    Helper -> parent:
      {"type":"ready","view":int,"windowId":int,"pageKept":bool}
                                                    the view's GtkPlug's X window id; pageKept:
                                                    it shows a kept page, already loaded
      {"type":"event","view":int,"eventId":string,"payload":any}
      {"type":"resourceRequest","view":int,"requestId":int,"path":string}
      {"type":"loaded","view":int,"url":string} / {"type":"loadFailed","view":int,"url":string}
      {"type":"crashed","view":int}                 the view's web process died
      {"type":"error","message":string}             the helper cannot show anything

    The helper exits as soon as its socket reaches end of file, so it can never
    outlive the parent that started it. How long it stays without views is the
    parent's choice: it closes the socket.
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
    kMaxFrameBytes = 64 * 1024 * 1024,
    kMaxKeptResourceBytes = 16 * 1024 * 1024,
    kMaxKeptResources = 16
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

/* One page shown for the parent. */
typedef struct
{
    guint64 id; /* 0 while kept for reuse */
    WebKitWebView* view;
    GtkWidget* plug;
    char* reuseKey;   /* NULL: never reused */
    gboolean showing; /* one of our documents finished loading and is still shown */
    gboolean reused;  /* shown again: the next load of the same address is already done */
    GdkRGBA ground;   /* the page's ground, shown before it paints */
    gboolean hasGround;
    gboolean spare;       /* loading, never shown, to be kept once loaded */
    GtkWidget* offscreen; /* holds a spare's web view while its page is drawn off screen */
    guint hideTimer;      /* moves a kept spare from there into its (hidden) plug */
} View;

typedef struct
{
    int fd;
    GByteArray* inbox;
    guint64 skipRemaining;

    WebKitWebContext* webContext;
    WebKitWebView* anchor; /* never shown: keeps the web process for the views to share */
    GHashTable* views;     /* view id -> View* */
    View* kept;            /* the last closed view with a reuse key, hidden, its page loaded */
    gboolean makingSpare;  /* the view being made is a spare: its plug stays hidden */

    GHashTable* pendingRequests; /* request id -> PendingRequest* */
    GHashTable* keptResources;   /* key -> GBytes* */
    guint64 nextRequestId;
} Helper;

typedef struct
{
    WebKitURISchemeRequest* request;
    guint64 viewId;
} PendingRequest;

static Helper helper;

static const char* const kAnchorUri = "juce://juce.backend/.anchor";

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

static void sendSimple (const char* type, guint64 viewId)
{
    GString* text = g_string_new (NULL);
    g_string_append_printf (text, "{\"type\":\"%s\",\"view\":%" G_GUINT64_FORMAT "}", type, viewId);
    sendString (text);
}

static void sendWithUrl (const char* type, guint64 viewId, const char* url)
{
    char* quoted = quoteJson (url != NULL && g_utf8_validate (url, -1, NULL) ? url : "");
    GString* text = g_string_new (NULL);
    g_string_append_printf (text, "{\"type\":\"%s\",\"view\":%" G_GUINT64_FORMAT ",\"url\":%s}", type, viewId, quoted);
    g_free (quoted);
    sendString (text);
}

/* ---------------------------------------------------------------------------------------------- */
static View* viewOf (WebKitWebView* webView)
{
    return webView != NULL ? g_object_get_data (G_OBJECT (webView), "tarnwick-view") : NULL;
}

static View* findView (gint64 id)
{
    if (id <= 0)
        return NULL;

    guint64 key = (guint64) id;
    return g_hash_table_lookup (helper.views, &key);
}

static void onScriptMessage (WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data)
{
    (void) manager;
    View* view = data;

    JSCValue* message = webkit_javascript_result_get_js_value (result);

    if (message == NULL || ! jsc_value_is_string (message))
        return;

    char* text = jsc_value_to_string (message);
    Span object, eventId, payload;

    if (text != NULL && parseObject (text, strlen (text), &object) && findMember (object, "eventId", &eventId)
        && *eventId.begin == '"')
    {
        GString* frame = g_string_new (NULL);
        g_string_append_printf (frame, "{\"type\":\"event\",\"view\":%" G_GUINT64_FORMAT ",\"eventId\":", view->id);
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

static void finishWithStatus (WebKitURISchemeRequest* request, int status, const char* reason, const char* mimeType,
                              GBytes* body)
{
    GInputStream* stream = g_memory_input_stream_new_from_bytes (body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new (stream, (gint64) g_bytes_get_size (body));
    webkit_uri_scheme_response_set_status (response, (guint) status, reason);
    webkit_uri_scheme_response_set_content_type (response, mimeType);
    webkit_uri_scheme_request_finish_with_response (request, response);
    g_object_unref (response);
    g_object_unref (stream);
}

static void onSchemeRequest (WebKitURISchemeRequest* request, gpointer data)
{
    (void) data;

    View* view = viewOf (webkit_uri_scheme_request_get_web_view (request));

    if (view == NULL)
    {
        /* The anchor's own document: an empty page of our origin. */
        GBytes* empty = g_bytes_new_static ("", 0);
        finishWithStatus (request, 200, "OK", "text/html", empty);
        g_bytes_unref (empty);
        return;
    }

    guint64 id = helper.nextRequestId++;
    PendingRequest* pending = g_new0 (PendingRequest, 1);
    pending->request = g_object_ref (request);
    pending->viewId = view->id;
    g_hash_table_insert (helper.pendingRequests, g_memdup2 (&id, sizeof (id)), pending);

    const char* path = webkit_uri_scheme_request_get_path (request);
    char* quoted = quoteJson (path != NULL && *path != '\0' ? path : "/");

    GString* frame = g_string_new (NULL);
    g_string_append_printf (frame,
                            "{\"type\":\"resourceRequest\",\"view\":%" G_GUINT64_FORMAT ",\"requestId\":%" G_GUINT64_FORMAT
                            ",\"path\":%s}",
                            view->id, id, quoted);
    g_free (quoted);
    sendString (frame);
}

static void freePendingRequest (gpointer data)
{
    PendingRequest* pending = data;
    g_object_unref (pending->request);
    g_free (pending);
}

static void keepLoadedSpare (View* view);

static void onLoadChanged (WebKitWebView* webView, WebKitLoadEvent event, gpointer data)
{
    View* view = data;

    if (event == WEBKIT_LOAD_STARTED)
        view->showing = FALSE;

    if (event == WEBKIT_LOAD_FINISHED)
    {
        const char* uri = webkit_web_view_get_uri (webView);
        view->showing = uri != NULL && g_str_has_prefix (uri, kDocumentRoot);
        sendWithUrl ("loaded", view->id, uri);

        if (view->spare)
            keepLoadedSpare (view);
    }
}

static gboolean onLoadFailed (WebKitWebView* webView, WebKitLoadEvent event, const char* uri, GError* error, gpointer data)
{
    (void) webView;
    (void) event;
    (void) error;
    View* view = data;

    sendWithUrl ("loadFailed", view->id, uri);
    return FALSE;
}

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

static void onWebProcessTerminated (WebKitWebView* webView, WebKitWebProcessTerminationReason reason, gpointer data)
{
    (void) webView;
    (void) reason;
    View* view = data;

    if (view == helper.kept)
        view->showing = FALSE; /* its page is gone: never shown again */
    else
        sendSimple ("crashed", view->id);
}

static void onAnchorTerminated (WebKitWebView* anchor, WebKitWebProcessTerminationReason reason, gpointer data)
{
    (void) reason;
    (void) data;

    /* A web process for the views that come next. */
    webkit_web_view_load_uri (anchor, kAnchorUri);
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

/* The parent lets go of a plug (it unmaps its window and hands it back to the root) before
   it says "close": the plug would take that for a request to close and destroy itself, view
   and all, under our feet. It stays as it is, unmapped, until the view is closed, or, kept,
   until a new parent embeds and maps it again. */
static gboolean onPlugDeleted (GtkWidget* plug, GdkEvent* event, gpointer data)
{
    (void) plug;
    (void) event;
    (void) data;
    return TRUE;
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

/* The web context, made with no EGL for this process to load. Drawing here never uses GL (no
   hardware acceleration, and GTK without GL), but making a context sets up an EGL display all
   the same: with Mesa that loads the GL driver and its LLVM, 70 to 200 ms before the web process
   can be started, and some 15 MB kept for nothing. With no EGL vendor to be found, WebKit gives
   up on it at once. The web process, which needs EGL, is started later, once the variable is
   back as it was. */
static WebKitWebContext* makeWebContextWithoutGl (void)
{
    static const char* const kVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
    char* saved = g_strdup (g_getenv (kVendorFiles));

    g_setenv (kVendorFiles, "/nonexistent", TRUE);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();

    if (saved != NULL)
        g_setenv (kVendorFiles, saved, TRUE);
    else
        g_unsetenv (kVendorFiles);

    g_free (saved);
    return context;
}

/* The web context every view shares, and a view that is never shown and holds its web
   process, made as soon as the helper starts: the web process starts while the parent
   is still setting up, and it stays while no editor is open, so the next one starts no
   process. */
static void createWebContext (void)
{
    helper.webContext = makeWebContextWithoutGl();
    webkit_web_context_set_cache_model (helper.webContext, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme (helper.webContext, kScheme, onSchemeRequest, NULL, NULL);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager (helper.webContext);
    webkit_security_manager_register_uri_scheme_as_secure (security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled (security, kScheme);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_javascript (settings, FALSE);

    helper.anchor = WEBKIT_WEB_VIEW (
        g_object_ref_sink (g_object_new (WEBKIT_TYPE_WEB_VIEW, "web-context", helper.webContext, "settings", settings, NULL)));
    g_object_unref (settings);

    g_signal_connect (helper.anchor, "web-process-terminated", G_CALLBACK (onAnchorTerminated), NULL);
    webkit_web_view_load_uri (helper.anchor, kAnchorUri);
}

static void announceView (View* view);

/* A kept plug shows again once its new parent has embedded it: shown before, it would
   appear on its own at the top left of the screen. Its old parent letting go may be seen
   after the new view opened (that hides it), so every embedding of a view in use shows it. */
static void onPlugEmbedded (GObject* plug, GParamSpec* property, gpointer data)
{
    (void) property;
    const View* view = data;

    if (view->id != 0 && gtk_plug_get_embedded (GTK_PLUG (plug)))
        gtk_widget_show (GTK_WIDGET (plug));
}

static void addToPlug (View* view)
{
    view->plug = gtk_plug_new (0);

    if (view->hasGround)
    {
        /* GTK's own window grey would show between the map and WebKit's first frame. */
        char* colour = gdk_rgba_to_string (&view->ground);
        char* css = g_strdup_printf ("plug, window { background-color: %s; }", colour);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data (provider, css, -1, NULL);
        gtk_style_context_add_provider (gtk_widget_get_style_context (view->plug), GTK_STYLE_PROVIDER (provider),
                                        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref (provider);
        g_free (css);
        g_free (colour);
        g_signal_connect_after (view->plug, "realize", G_CALLBACK (paintWindowGround), &view->ground);
    }

    gtk_container_add (GTK_CONTAINER (view->plug), GTK_WIDGET (view->view));
    g_signal_connect_after (view->plug, "map", G_CALLBACK (onPlugMapped), NULL);
    g_signal_connect (view->plug, "delete-event", G_CALLBACK (onPlugDeleted), NULL);
    g_signal_connect (view->plug, "notify::embedded", G_CALLBACK (onPlugEmbedded), view);

    /* A plug shown before it is embedded appears on its own at the top left of the screen. */
    if (helper.makingSpare)
        gtk_widget_show (GTK_WIDGET (view->view));
    else
        gtk_widget_show_all (view->plug);

    if (gtk_widget_get_window (view->plug) != NULL)
        stopTakingKeys (gtk_widget_get_window (view->plug));

    announceView (view);
}

static void announceView (View* view)
{
    guint64* key = g_new (guint64, 1);
    *key = view->id;
    g_hash_table_insert (helper.views, key, view);

    Window windowId = gtk_plug_get_id (GTK_PLUG (view->plug));

    GString* frame = g_string_new (NULL);
    g_string_append_printf (frame, "{\"type\":\"ready\",\"view\":%" G_GUINT64_FORMAT ",\"windowId\":%lu,\"pageKept\":%s}",
                            view->id, (unsigned long) windowId, view->reused ? "true" : "false");
    sendString (frame);
}

static void destroyView (View* view)
{
    g_signal_handlers_disconnect_by_data (view->view, view);
    g_object_set_data (G_OBJECT (view->view), "tarnwick-view", NULL);

    g_signal_handlers_disconnect_by_data (view->plug, view);
    gtk_widget_destroy (view->plug);

    if (view->hideTimer != 0)
        g_source_remove (view->hideTimer);

    if (view->offscreen != NULL)
        gtk_widget_destroy (view->offscreen);

    g_free (view->reuseKey);
    g_free (view);
}

static void moveSpareIntoPlug (View* view);

static void openView (gint64 id, gboolean nativeIntegration, const Span* userScripts, const char* background,
                      char* reuseKey)
{
    if (id <= 0 || findView (id) != NULL)
    {
        g_free (reuseKey);
        return;
    }

    View* kept = helper.kept;

    if (kept != NULL && reuseKey != NULL && kept->showing && strcmp (kept->reuseKey, reuseKey) == 0)
    {
        helper.kept = NULL;
        g_free (reuseKey);
        kept->id = (guint64) id;
        kept->reused = TRUE;
        moveSpareIntoPlug (kept);

        /* The same plug, page and all, still realized: its new parent embeds it, and it shows
           what it showed, with no frame of another colour in between. */
        if (gtk_plug_get_embedded (GTK_PLUG (kept->plug)))
            gtk_widget_show (kept->plug);

        announceView (kept);
        return;
    }

    View* view = g_new0 (View, 1);
    view->id = (guint64) id;
    view->reuseKey = reuseKey;
    view->ground = (GdkRGBA) { 0.0, 0.0, 0.0, 1.0 };
    view->hasGround = background != NULL && gdk_rgba_parse (&view->ground, background);
    view->ground.alpha = 1.0;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler (content, kMessageHandlerName);
    g_signal_connect (content, "script-message-received::__juce__", G_CALLBACK (onScriptMessage), view);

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

    /* Related to the anchor: the same web process and network session. */
    view->view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW, "related-view", helper.anchor,
                                                "user-content-manager", content, "settings", settings, NULL));
    g_object_unref (settings);
    g_object_unref (content);
    g_object_set_data (G_OBJECT (view->view), "tarnwick-view", view);

    webkit_web_view_set_background_color (view->view, &view->ground);

    g_signal_connect (view->view, "load-changed", G_CALLBACK (onLoadChanged), view);
    g_signal_connect (view->view, "load-failed", G_CALLBACK (onLoadFailed), view);
    g_signal_connect (view->view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), view);
    g_signal_connect (view->view, "decide-policy", G_CALLBACK (onDecidePolicy), view);

    addToPlug (view);
}

static gboolean isRequestOfView (gpointer key, gpointer value, gpointer data)
{
    (void) key;
    const PendingRequest* pending = value;
    return pending->viewId == *(const guint64*) data;
}

static void closeView (gint64 id)
{
    View* view = findView (id);

    if (view == NULL)
        return;

    guint64 key = view->id;
    g_hash_table_foreach_remove (helper.pendingRequests, isRequestOfView, &key);
    g_hash_table_remove (helper.views, &key);

    if (view->reuseKey == NULL || ! view->showing)
    {
        destroyView (view);
        return;
    }

    /* Kept, hidden, for the next view with its key; the one kept before goes. */
    if (helper.kept != NULL)
        destroyView (helper.kept);

    view->id = 0;
    view->reused = FALSE;
    helper.kept = view;
}

/* A spare's page loads in an off-screen window, at the size it will most likely be shown at,
   so that it is laid out, drawn once and its code run before any view shows it: a hidden page
   would do all of that only once shown. A second after it has loaded it moves into its plug,
   hidden, because a page on screen that has no native side keeps animating. */
static void drawSpareOffscreen (View* view, gint64 width, gint64 height)
{
    GtkWidget* webView = GTK_WIDGET (view->view);

    g_object_ref (webView);
    gtk_container_remove (GTK_CONTAINER (view->plug), webView);
    view->offscreen = gtk_offscreen_window_new();

    if (width > 0 && height > 0 && width <= 16384 && height <= 16384)
        gtk_widget_set_size_request (webView, (gint) width, (gint) height);

    gtk_container_add (GTK_CONTAINER (view->offscreen), webView);
    g_object_unref (webView);
    gtk_widget_show_all (view->offscreen);
}

static void moveSpareIntoPlug (View* view)
{
    if (view->hideTimer != 0)
    {
        g_source_remove (view->hideTimer);
        view->hideTimer = 0;
    }

    if (view->offscreen == NULL)
        return;

    GtkWidget* webView = GTK_WIDGET (view->view);

    g_object_ref (webView);
    gtk_container_remove (GTK_CONTAINER (view->offscreen), webView);
    gtk_widget_set_size_request (webView, -1, -1);
    gtk_container_add (GTK_CONTAINER (view->plug), webView);
    g_object_unref (webView);
    gtk_widget_show (webView);
    gtk_widget_destroy (view->offscreen);
    view->offscreen = NULL;
}

/* A page loaded ahead, never shown, for the next view opened with its reuse key. */
static void openSpare (Span message, gint64 id)
{
    char* reuseKey = stringProperty (message, "reuseKey");
    char* url = stringProperty (message, "url");
    const View* kept = helper.kept;

    if (id <= 0 || findView (id) != NULL || reuseKey == NULL || url == NULL)
    {
    }
    else if (kept != NULL && kept->showing && strcmp (kept->reuseKey, reuseKey) == 0)
    {
        sendWithUrl ("loaded", (guint64) id, webkit_web_view_get_uri (kept->view));
    }
    else
    {
        Span scripts;
        gboolean hasScripts = findMember (message, "userScripts", &scripts);
        char* background = stringProperty (message, "background");

        helper.makingSpare = TRUE;
        openView (id, boolProperty (message, "nativeIntegration", TRUE), hasScripts ? &scripts : NULL, background,
                  g_strdup (reuseKey));
        helper.makingSpare = FALSE;
        g_free (background);

        View* view = findView (id);
        gint64 width = integerProperty (message, "width"), height = integerProperty (message, "height");

        if (view != NULL)
        {
            view->spare = TRUE;
            drawSpareOffscreen (view, width, height);
            webkit_web_view_load_uri (view->view, url);
        }
    }

    g_free (url);
    g_free (reuseKey);
}

static gboolean hideKeptSpare (gpointer data)
{
    View* view = data;
    view->hideTimer = 0;
    moveSpareIntoPlug (view);
    return G_SOURCE_REMOVE;
}

/* Kept as a closed view's page would be, if it shows one of our documents; otherwise the
   parent closes it (it hears "loaded" first). */
static void keepLoadedSpare (View* view)
{
    view->spare = FALSE;

    if (view->showing)
    {
        closeView ((gint64) view->id);
        view->hideTimer = g_timeout_add (1000, hideKeptSpare, view);
    }
}

static void answerResource (Span message)
{
    gint64 id = integerProperty (message, "requestId");

    if (id < 0)
        return;

    guint64 requestId = (guint64) id;
    PendingRequest* pending = g_hash_table_lookup (helper.pendingRequests, &requestId);

    if (pending == NULL)
        return;

    WebKitURISchemeRequest* request = g_object_ref (pending->request);
    g_hash_table_remove (helper.pendingRequests, &requestId);

    gboolean found = boolProperty (message, "found", FALSE);
    char* mimeType = stringProperty (message, "mimeType");
    char* key = found ? stringProperty (message, "key") : NULL;
    char* encoded = found ? stringProperty (message, "data") : NULL;
    GBytes* body = NULL;

    if (encoded != NULL)
    {
        gsize size = 0;
        guchar* bytes = *encoded != '\0' ? g_base64_decode (encoded, &size) : NULL;
        body = g_bytes_new_take (bytes, size);

        if (key != NULL && size <= kMaxKeptResourceBytes && g_hash_table_size (helper.keptResources) < kMaxKeptResources
            && ! g_hash_table_contains (helper.keptResources, key))
            g_hash_table_insert (helper.keptResources, g_strdup (key), g_bytes_ref (body));
    }
    else if (key != NULL)
    {
        GBytes* kept = g_hash_table_lookup (helper.keptResources, key);
        body = kept != NULL ? g_bytes_ref (kept) : NULL;
        found = kept != NULL;
    }

    if (body == NULL)
        body = g_bytes_new (NULL, 0);

    if (found)
        finishWithStatus (request, 200, "OK", mimeType != NULL && *mimeType != '\0' ? mimeType : "application/octet-stream",
                          body);
    else
        finishWithStatus (request, 404, "Not Found", "text/plain", body);

    g_bytes_unref (body);
    g_free (encoded);
    g_free (key);
    g_free (mimeType);
    g_object_unref (request);
}

static void emitToPage (View* view, Span message)
{
    Span eventId, payload;

    if (view == NULL || ! findMember (message, "eventId", &eventId) || *eventId.begin != '"')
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

    webkit_web_view_evaluate_javascript (view->view, script->str, (gssize) script->len, NULL, NULL, NULL, NULL, NULL);
    g_string_free (script, TRUE);
}

static void handleMessage (const char* text, size_t length)
{
    Span message;

    if (memchr (text, '\0', length) != NULL || ! g_utf8_validate (text, (gssize) length, NULL)
        || ! parseObject (text, length, &message))
        return;

    char* type = stringProperty (message, "type");
    gint64 viewId = integerProperty (message, "view");

    if (type == NULL)
    {
    }
    else if (strcmp (type, "open") == 0)
    {
        Span scripts;
        gboolean hasScripts = findMember (message, "userScripts", &scripts);
        char* background = stringProperty (message, "background");
        openView (viewId, boolProperty (message, "nativeIntegration", TRUE), hasScripts ? &scripts : NULL, background,
                  stringProperty (message, "reuseKey"));
        g_free (background);
    }
    else if (strcmp (type, "spare") == 0)
    {
        openSpare (message, viewId);
    }
    else if (strcmp (type, "load") == 0)
    {
        View* view = findView (viewId);
        char* url = stringProperty (message, "url");

        const char* shown = view != NULL ? webkit_web_view_get_uri (view->view) : NULL;

        if (view != NULL && view->reused && view->showing && shown != NULL && url != NULL && strcmp (shown, url) == 0)
            view->reused = FALSE; /* already there */
        else if (view != NULL && url != NULL)
            webkit_web_view_load_uri (view->view, url);

        g_free (url);
    }
    else if (strcmp (type, "emit") == 0)
    {
        emitToPage (findView (viewId), message);
    }
    else if (strcmp (type, "resource") == 0)
    {
        answerResource (message);
    }
    else if (strcmp (type, "close") == 0)
    {
        closeView (viewId);
    }

    g_free (type);
}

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
static void dropGlWarning (const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data)
{
    /* WebKit's note that GTK has no GL: expected, since we asked for that. */
    if (message != NULL && g_str_has_prefix (message, "Disabled hardware acceleration because GTK failed to initialize GL"))
        return;

    g_log_default_handler (domain, level, message, data);
}

/* The views never use hardware acceleration, so GTK need not set up GL when it opens the
   display: with Mesa that loads the GL driver and its LLVM (about 100 ms) before the web
   process can even be started. The web and network processes inherit the setting. */
static void leaveGlAlone (void)
{
    g_setenv ("GDK_GL", "disable", TRUE);
    g_log_set_handler (NULL, G_LOG_LEVEL_WARNING, dropGlWarning, NULL);
}

/* The web process runs the page's code with JavaScriptCore's interpreter and baseline JIT
   only. Its optimising tiers (DFG and FTL) cost about 7 MB of memory for this page and, the
   drawing code being small, save no measurable time. The web process inherits the setting;
   whatever the user's environment says about them stays. */
static void keepWebProcessJitSmall (void)
{
    g_setenv ("JSC_useDFGJIT", "0", FALSE);
    g_setenv ("JSC_useFTLJIT", "0", FALSE);
}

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
    helper.pendingRequests = g_hash_table_new_full (g_int64_hash, g_int64_equal, g_free, freePendingRequest);
    helper.views = g_hash_table_new_full (g_int64_hash, g_int64_equal, g_free, NULL);
    helper.keptResources = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, (GDestroyNotify) g_bytes_unref);

    /* XEmbed exists only on X11 (XWayland included). */
    gdk_set_allowed_backends ("x11");
    leaveGlAlone();
    keepWebProcessJitSmall();

    if (! gtk_init_check (&argc, &argv))
    {
        GString* text = g_string_new ("{\"type\":\"error\",\"message\":\"no X11 display\"}");
        sendString (text);
        return 1;
    }

    createWebContext();
    g_unix_fd_add (fd, G_IO_IN | G_IO_HUP | G_IO_ERR, onSocketReady, NULL);
    gtk_main();
    return 0;
}
