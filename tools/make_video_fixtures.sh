#!/usr/bin/env bash
# Makes the small test videos every video test uses, from FFmpeg's own test sources.
# Usage: make_video_fixtures.sh FOLDER [--bench]
#   --bench  also makes 10 s and 60 s clips at 640x360, 1280x720 and 1920x1080 for brisora_bench.
# Files are written under temporary names and moved into place, so a stopped run leaves no half file.
set -euo pipefail

out=${1:?usage: make_video_fixtures.sh FOLDER [--bench]}
bench=0
[ "${2:-}" = "--bench" ] && bench=1
FFMPEG=${FFMPEG:-ffmpeg}
FFPROBE=${FFPROBE:-ffprobe}
mkdir -p "$out"
out=$(cd "$out" && pwd)

ff() { "$FFMPEG" -nostdin -hide_banner -loglevel error -y "$@"; }
# Quick, even-quality H.264: the pictures only need to be decodable, not pretty.
X264=(-c:v libx264 -preset ultrafast -bf 0 -g 50)

# make NAME COMMAND...: runs COMMAND with the temporary output path as its last argument.
make() {
  local name=$1; shift
  [ -s "$out/$name" ] && return 0
  local ext=${name##*.}
  local tmp="$out/.tmp.$name.$ext"
  "$@" "$tmp"
  mv -f "$tmp" "$out/$name"
}

make sound.mp4 ff -f lavfi -i "testsrc2=s=640x360:r=25:d=10" -f lavfi -i "sine=f=440:r=48000:d=10" \
  "${X264[@]}" -pix_fmt yuv420p -c:a aac -ac 1 -b:a 64k -shortest -movflags +faststart -f mp4
make silent.mp4 ff -f lavfi -i "testsrc2=s=640x360:r=25:d=10" "${X264[@]}" -pix_fmt yuv420p -an -f mp4
# testsrc2 makes even sizes only: scaled to the odd one, square pixels kept.
make odd.mp4 ff -f lavfi -i "testsrc2=s=640x360:r=25:d=1" -vf "scale=641:361,setsar=1,format=yuv444p" \
  "${X264[@]}" -f mp4
make rot90.mp4 ff -i "$out/sound.mp4" -c copy -metadata:s:v:0 rotate=90 -f mp4
# 2 s at 25 fps, then 10 fps up to 4 s: 70 frames. x264's own B-frames give the edit list that
# makes FFmpeg list 18.42 fps.
make vfr.mp4 ff -f lavfi -i "testsrc2=s=320x240:r=25:d=4" \
  -vf "setpts='if(lt(N,50),N/25,2+(N-50)/10)/TB'" -fps_mode vfr -t 4 -c:v libx264 -pix_fmt yuv420p -f mp4
for kind in pq:smpte2084 hlg:arib-std-b67; do
  make "${kind%%:*}.mp4" ff -f lavfi -i "testsrc2=s=1280x720:r=24:d=2" "${X264[@]}" -pix_fmt yuv420p10le \
    -color_primaries bt2020 -color_trc "${kind#*:}" -colorspace bt2020nc -f mp4
done
make interlaced.mkv ff -f lavfi -i "testsrc2=s=720x576:r=25:d=2" -vf setfield=tff \
  -flags +ildct+ilme "${X264[@]}" -pix_fmt yuv420p -aspect 16:9 -f matroska
make novideo.mp4 ff -f lavfi -i "sine=f=440:r=48000:d=2" -c:a aac -f mp4
make s71.mp4 ff -f lavfi -i "testsrc2=s=320x240:r=25:d=2" -f lavfi -i "anullsrc=r=48000:cl=7.1" \
  "${X264[@]}" -pix_fmt yuv420p -c:a aac -t 2 -f mp4
make pcm.mov ff -f lavfi -i "testsrc2=s=320x240:r=25:d=2" -f lavfi -i "sine=f=440:r=48000:d=2" \
  "${X264[@]}" -pix_fmt yuv420p -c:a pcm_s16le -t 2 -f mov

# cut.mp4: sound.mp4 cut where its 126th video packet begins, so the listing still says 10 s
# and FFmpeg decodes 125 of the 250 frames and exits 0.
if [ ! -s "$out/cut.mp4" ]; then
  pos=$("$FFPROBE" -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 "$out/sound.mp4" | sed -n 126p)
  head -c "$pos" "$out/sound.mp4" > "$out/.tmp.cut.mp4"
  mv -f "$out/.tmp.cut.mp4" "$out/cut.mp4"
fi
[ -s "$out/text.mp4" ] || printf 'This is a text file, not a video.\n' > "$out/text.mp4"

if [ $bench -eq 1 ]; then
  for size in 640x360 1280x720 1920x1080; do
    for d in 10 60; do
      make "bench_${size}_${d}s.mp4" ff -f lavfi -i "testsrc2=s=$size:r=25:d=$d" \
        -f lavfi -i "sine=f=440:r=48000:d=$d" "${X264[@]}" -pix_fmt yuv420p -c:a aac -shortest -f mp4
    done
  done
fi
