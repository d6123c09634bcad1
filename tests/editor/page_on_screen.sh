# Sourced by the editor end-to-end scripts: is the real page on the screen?
#
# The editor is 1280 x 836 at the default scale; once the page has rendered, its cream ground
# covers most of it (the loader screen has another colour), with ink text and red accents.

readonly page_cream="#F3EFE3" page_ink="#0E0E0C" page_red="#F5331C"
readonly page_need_cream=$((1280 * 836 / 2)) page_need_ink=2000 page_need_red=500
n_cream=0 n_ink=0 n_red=0

# Screenshots the whole screen into $1 and counts the page's colours into n_cream, n_ink and
# n_red; succeeds when all three cover enough of the screen.
page_on_screen() {
    local histogram
    import -window root "$1" 2>/dev/null || return 1
    histogram=$(convert "$1" -format %c histogram:info:- 2>/dev/null) || return 1
    n_cream=$(page_colour_count "$histogram" "$page_cream")
    n_ink=$(page_colour_count "$histogram" "$page_ink")
    n_red=$(page_colour_count "$histogram" "$page_red")
    [ "$n_cream" -ge "$page_need_cream" ] && [ "$n_ink" -ge "$page_need_ink" ] && [ "$n_red" -ge "$page_need_red" ]
}

# Pixels of exactly colour $2 in the histogram text $1.
page_colour_count() {
    awk -v c="$2" 'toupper($0) ~ c { gsub(":", "", $1); n += $1 } END { print n + 0 }' <<<"$1"
}

page_colours_text() {
    echo "cream $n_cream, ink $n_ink, red $n_red pixels; need cream >= $page_need_cream, ink >= $page_need_ink, red >= $page_need_red"
}
