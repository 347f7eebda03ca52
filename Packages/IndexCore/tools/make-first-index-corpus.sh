#!/bin/sh
# Writes the small corpus of the first-index figure with the full-size model
# from files every Debian 12 machine of this project has: 11 git release
# notes (git-doc or git), 4 PNGs from /usr/share/doc (nodejs, libxslt1-dev,
# libpng-dev), a 65 s tone, and with --video a 6 s clip of three 2 s shots,
# both made by ffmpeg. The same packages give the same bytes, so figures of
# two runs are of the same work.
# Usage: make-first-index-corpus.sh DIR [--video]
# Then: murnvale-index-bench --root DIR --runtime full --normal-class --query "release notes"
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 DIR [--video]" >&2
    exit 2
fi
out=$1
video=${2:-}
mkdir -p "$out"

copy() {
    if [ ! -f "$1" ]; then
        echo "missing $1 (install the package that ships it)" >&2
        exit 1
    fi
    cp "$1" "$out/"
}

for n in 1.5.0.1 1.5.0.2 1.5.0.3 1.5.0.4 1.5.0.5 1.5.0.6 1.5.0.7 1.5.1.1 1.5.1.2 1.5.1.3 1.5.1.4; do
    copy "/usr/share/doc/git/RelNotes/$n.txt"
done
copy /usr/share/doc/nodejs/contributing/doc_img/compare-boxplot.png
copy /usr/share/doc/nodejs/contributing/doc_img/scatter-plot.png
copy /usr/share/doc/libxslt1-dev/html/html/home.png
copy /usr/share/doc/libpng-dev/examples/pngtest.png

ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration=65 \
    -ac 1 -c:a pcm_s16le "$out/tone.wav"

if [ "$video" = "--video" ]; then
    # Three plain shots with a tone: the detector cuts at each colour change.
    ffmpeg -nostdin -v error -y \
        -f lavfi -i color=c=red:s=320x180:r=25:d=2 \
        -f lavfi -i color=c=blue:s=320x180:r=25:d=2 \
        -f lavfi -i color=c=green:s=320x180:r=25:d=2 \
        -f lavfi -i sine=frequency=330:sample_rate=16000:duration=6 \
        -filter_complex "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]" -map "[v]" -map 3:a \
        -c:a aac -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$out/shots.mp4"
fi
