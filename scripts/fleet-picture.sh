#!/usr/bin/env bash
# Draws the picture of the fleet for docs/fleet.md: the hosts, each with its
# agent, ban manager and ufw; the stream with one subject per host; and the
# durable consumer of each host. It writes plain SVG, with no tool beyond
# bash, so anyone can draw it again after a change.
#
#   scripts/fleet-picture.sh [FILE]
#
# FILE is docs/fleet.svg when left out.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"
[ $# -le 1 ] || { usage >&2; exit 2; }
out=${1:-$tavro_top/docs/fleet.svg}

hosts=(1 2 3)
# A column of labels on the left, then one lane per host.
width=960 height=580
lane0=200 lane_w=230 gap=20
host_y=20 host_h=150
server_y=230 server_h=270
stream_y=266 stream_h=84
subject_y=290 consumer_y=400 box_h=34
part_x=15 part_w=150

lane_x()
{
    echo $((lane0 + ($1 - 1) * (lane_w + gap)))
}

box()
{
    local x=$1 y=$2 w=$3 h=$4 class=$5
    printf '<rect x="%d" y="%d" width="%d" height="%d" rx="8" class="%s"/>\n' "$x" "$y" "$w" "$h" "$class"
}

text()
{
    local x=$1 y=$2 class=$3
    shift 3
    printf '<text x="%d" y="%d" class="%s">%s</text>\n' "$x" "$y" "$class" "$*"
}

arrow()
{
    local x1=$1 y1=$2 x2=$3 y2=$4 class=$5
    printf '<path d="M %d %d L %d %d" class="%s" marker-end="url(#head)"/>\n' "$x1" "$y1" "$x2" "$y2" "$class"
}

{
    printf '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">\n' \
        "$width" "$height" "$width" "$height"
    cat <<'STYLE'
<style>
  text { font-family: sans-serif; font-size: 13px; fill: #1d2733; text-anchor: middle; }
  .title { font-size: 15px; font-weight: bold; }
  .small { font-size: 11.5px; fill: #4a5663; }
  .left { text-anchor: start; }
  .host { fill: #eef4fb; stroke: #3c6e9f; stroke-width: 1.5; }
  .part { fill: #ffffff; stroke: #8aa7c4; }
  .server { fill: #f6f2e9; stroke: #9c7a3c; stroke-width: 1.5; }
  .stream { fill: #fffaf0; stroke: #b8954f; }
  .subject { fill: #ffffff; stroke: #c9ab6e; }
  .consumer { fill: #ffffff; stroke: #6f9a62; }
  .publish { stroke: #3c6e9f; stroke-width: 2; fill: none; }
  .fetch { stroke: #4d8a3f; stroke-width: 2; fill: none; stroke-dasharray: 6 4; }
  .link { stroke: #b8954f; stroke-width: 1.2; fill: none; }
</style>
<defs>
  <marker id="head" markerWidth="10" markerHeight="8" refX="9" refY="4" orient="auto">
    <path d="M 0 0 L 10 4 L 0 8 z" fill="#555"/>
  </marker>
</defs>
STYLE
    text 20 $((host_y + 22)) "title left" "hosts"
    text 20 $((host_y + 40)) "small left" "one agent each"
    for n in "${hosts[@]}"; do
        x=$(lane_x "$n")
        cx=$((x + lane_w / 2))
        box "$x" "$host_y" "$lane_w" "$host_h" host
        text "$cx" $((host_y + 22)) title "host$n"
        box $((x + 12)) $((host_y + 34)) $((lane_w - 24)) 30 part
        text "$cx" $((host_y + 54)) "" "tavro-fleet run (agent)"
        box $((x + 12)) $((host_y + 72)) $((lane_w - 24)) 30 part
        text "$cx" $((host_y + 92)) "" "ban manager: ban file, ufw"
        text "$cx" $((host_y + 122)) small "local socket: tavro-fleet ban"
        text "$cx" $((host_y + 139)) small "allow list, cap per origin"
    done

    box 10 "$server_y" $((width - 20)) "$server_h" server
    text 20 $((server_y + 20)) "title left" "nats-server"
    text 20 $((server_y + server_h - 22)) "small left" "JetStream: one server, or"
    text 20 $((server_y + server_h - 8)) "small left" "three that replicate it"
    box 16 "$stream_y" $((width - 32)) "$stream_h" stream
    text 26 $((stream_y + 40)) "left" "stream TAVRO_BANS"
    text 26 $((stream_y + 57)) "small left" "MaxAge: the ban length"
    text 26 $((stream_y + 72)) "small left" "de-duplicated by message id"
    text 26 $((consumer_y + 15)) "left" "durable consumers"
    text 26 $((consumer_y + 31)) "small left" "one per host, named after it"
    for n in "${hosts[@]}"; do
        x=$(lane_x "$n")
        box $((x + part_x)) "$subject_y" "$part_w" "$box_h" subject
        text $((x + part_x + part_w / 2)) $((subject_y + 22)) "" "tavro.bans.host$n"
        box $((x + part_x)) "$consumer_y" "$part_w" "$box_h" consumer
        text $((x + part_x + part_w / 2)) $((consumer_y + 22)) "" "consumer host$n"
    done
    text $((lane0 + (3 * lane_w + 2 * gap) / 2)) $((server_y + server_h - 36)) small \
        "every consumer reads every subject; a host skips the bans it sent itself"
    text $((lane0 + (3 * lane_w + 2 * gap) / 2)) $((server_y + server_h - 20)) small \
        "and publishes no ban it received"

    for n in "${hosts[@]}"; do
        x=$(lane_x "$n")
        mid=$((x + part_x + part_w / 2))
        # The stream feeds every consumer.
        for m in "${hosts[@]}"; do
            printf '<path d="M %d %d L %d %d" class="link"/>\n' "$mid" $((subject_y + box_h)) \
                $(($(lane_x "$m") + part_x + part_w / 2)) "$consumer_y"
        done
        # Publications: a host writes on its own subject only.
        arrow "$mid" $((host_y + host_h)) "$mid" $((subject_y - 2)) publish
        # Deliveries: a host pulls from its own consumer and acks.
        side=$((x + part_x + part_w + 30))
        printf '<path d="M %d %d L %d %d L %d %d" class="fetch" marker-end="url(#head)"/>\n' \
            $((x + part_x + part_w)) $((consumer_y + box_h / 2)) "$side" $((consumer_y + box_h / 2)) \
            "$side" $((host_y + host_h + 2))
    done

    legend_y=$((server_y + server_h + 30))
    arrow 20 "$legend_y" 60 "$legend_y" publish
    text 70 $((legend_y + 4)) "small left" \
        "a local ban, published on the host's own subject (message id: host, address, start)"
    arrow 20 $((legend_y + 22)) 60 $((legend_y + 22)) fetch
    text 70 $((legend_y + 26)) "small left" \
        "fetched from the host's own consumer, applied with its ban manager, then acked"
    echo '</svg>'
} >"$out.new"
mv "$out.new" "$out"
echo "Picture: $out"
