#!/usr/bin/env python3
# Writes the seeded mixed corpus that murnvale-index-bench is run on:
# 2,000 text/markdown files of 2-20 KB, 200 JPEG/PNG, 20 five-page PDFs,
# 50 csv/json, 10 WAVs of 65 s and 5 MP4s of 30 s with 3 cuts.
# Usage: make-bench-corpus.py DIR [--seed N]. Needs the ffmpeg CLI.
import json
import os
import random
import subprocess
import sys

WORDS = ("river mountain ledger invoice harbour lantern orchard quartz meadow signal copper "
         "falcon glacier tundra violet marble canyon ember willow beacon prairie cobalt "
         "summit archive compass harvest thunder velvet saffron island meridian").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def text_files(root, rng):
    folder = os.path.join(root, "text")
    os.makedirs(folder, exist_ok=True)
    for i in range(2000):
        size = rng.randint(2_000, 20_000)
        parts = []
        while sum(len(p) + 1 for p in parts) < size:
            parts.append(sentence(rng, rng.randint(6, 18)))
        ext = "md" if i % 4 == 0 else "txt"
        with open(os.path.join(folder, f"note-{i:04d}.{ext}"), "w") as out:
            if ext == "md":
                out.write(f"# {rng.choice(WORDS).title()} {i}\n\n")
            out.write("\n".join(parts)[:size])


def tables(root, rng):
    folder = os.path.join(root, "tables")
    os.makedirs(folder, exist_ok=True)
    for i in range(25):
        with open(os.path.join(folder, f"table-{i:02d}.csv"), "w") as out:
            out.write("name,place,amount\n")
            for _ in range(rng.randint(20, 200)):
                out.write(f"{rng.choice(WORDS)},{rng.choice(WORDS)},{rng.randint(1, 9999)}\n")
        records = [{"title": sentence(rng, 4), "body": sentence(rng, 20)} for _ in range(rng.randint(5, 50))]
        with open(os.path.join(folder, f"export-{i:02d}.json"), "w") as out:
            json.dump(records, out)


def pdf(path, pages, rng):
    # A plain PDF with one line of text per page, written by hand.
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for p in range(pages):
        content = f"BT /F1 18 Tf 72 700 Td ({sentence(rng, 8)}) Tj ET".encode()
        objects.append(f"<< /Length {len(content)} >>\nstream\n{content.decode()}\nendstream")
        content_id = len(objects)
        objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                       f"/Resources << /Font << /F1 3 0 R >> >> /Contents {content_id} 0 R >>")
        kids.append(f"{len(objects)} 0 R")
    objects[1] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count {pages} >>"
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{n} 0 obj\n{body}\nendobj\n".encode()
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for o in offsets:
        out += f"{o:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    with open(path, "wb") as f:
        f.write(out)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def media(root, rng):
    images = os.path.join(root, "images")
    os.makedirs(images, exist_ok=True)
    for i in range(200):
        ext = "jpg" if i % 2 == 0 else "png"
        colour = "%06x" % rng.randint(0, 0xFFFFFF)
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=size=640x480:rate=1,drawbox=x={i}:y={i}:w=80:h=80:color=0x{colour}",
               "-frames:v", "1", os.path.join(images, f"photo-{i:03d}.{ext}"))
    pdfs = os.path.join(root, "pdf")
    os.makedirs(pdfs, exist_ok=True)
    for i in range(20):
        pdf(os.path.join(pdfs, f"report-{i:02d}.pdf"), 5, rng)
    sounds = os.path.join(root, "audio")
    os.makedirs(sounds, exist_ok=True)
    for i in range(10):
        ffmpeg("-f", "lavfi", "-i", f"sine=frequency={200 + 40 * i}:duration=65:sample_rate=16000",
               "-ac", "1", os.path.join(sounds, f"talk-{i}.wav"))
    videos = os.path.join(root, "video")
    os.makedirs(videos, exist_ok=True)
    for i in range(5):
        # Four solid scenes of 7.5 s: three cuts.
        parts = [f"color=c={c}:size=320x240:rate=25:duration=7.5" for c in ("red", "green", "blue", "white")]
        inputs = []
        for p in parts:
            inputs += ["-f", "lavfi", "-i", p]
        ffmpeg(*inputs, "-f", "lavfi", "-i", "sine=frequency=440:duration=30",
               "-filter_complex", "[0:v][1:v][2:v][3:v]concat=n=4:v=1:a=0[v]", "-map", "[v]", "-map", "4:a",
               "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
               os.path.join(videos, f"clip-{i}.mp4"))


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: make-bench-corpus.py DIR [--seed N]")
    root = sys.argv[1]
    seed = int(sys.argv[sys.argv.index("--seed") + 1]) if "--seed" in sys.argv else 17
    rng = random.Random(seed)
    os.makedirs(root, exist_ok=True)
    text_files(root, rng)
    tables(root, rng)
    media(root, rng)


if __name__ == "__main__":
    main()
