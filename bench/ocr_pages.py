#!/usr/bin/env python3
"""Pages of known text for the OCR benchmark, and the measures taken on what was read.

  ocr_pages.py text SEED LINES WORDS      known text: LINES lines of WORDS words
  ocr_pages.py accuracy KNOWN.txt READ.txt
      the share of the known words found in the text read, in order (the longest common
      subsequence of the two, over the known words)
  ocr_pages.py boxes OURS.html PEER.html
      the words both read, matched in order, and the share of them whose boxes (pdftotext
      -bbox) overlap by an intersection over union of at least 0.5; prints "matched share"
"""
import random
import re
import sys

WORDS = (
    "the of and to in is was for that with as on by at from his her which this be are have "
    "not had but were all one their an they has been would there who more when will other "
    "letter invoice payment account number customer service department request information "
    "regarding meeting schedule contract agreement signature address telephone reference "
    "document received attached delivery quarterly statement balance amount interest policy "
    "insurance claim property tenant landlord office manager director university research "
    "laboratory measurement temperature pressure hospital patient treatment medicine report "
    "committee council minutes approved proposal budget annual revenue expenses total "
    "Monday Tuesday Wednesday Thursday Friday January February March April September October "
    "London Berlin Paris Chicago Toronto Sydney Smith Johnson Williams Brown Miller Wilson"
).split()


def text(seed, lines, words):
    rng = random.Random(seed)
    out = []
    for _ in range(lines):
        line = [rng.choice(WORDS) for _ in range(words)]
        if rng.random() < 0.3:
            line[rng.randrange(words)] = str(rng.randrange(10, 99999))
        out.append(" ".join(line))
    return "\n".join(out) + "\n"


def words_of(s):
    return [w for w in (re.sub(r"[^\w]", "", t.lower()) for t in s.split()) if w]


def common_in_order(a, b):
    # The length of the longest common subsequence of two word lists.
    row = [0] * (len(b) + 1)
    for x in a:
        diagonal = 0
        for j, y in enumerate(b):
            above = row[j + 1]
            row[j + 1] = diagonal + 1 if x == y else max(row[j + 1], row[j])
            diagonal = above
    return row[len(b)]


def accuracy(known, read):
    want = words_of(known)
    return common_in_order(want, words_of(read)) / max(len(want), 1)


def boxes(html):
    out = []
    for m in re.finditer(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" '
                         r'yMax="([\d.]+)">([^<]*)</word>', html):
        w = words_of(m.group(5))
        if len(w) == 1:
            out.append((w[0], tuple(float(m.group(i)) for i in range(1, 5))))
    return out


def iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = ix * iy
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def matched_boxes(ours, peer):
    # Longest common subsequence of the two word lists, then the overlap of each pair.
    a, b = boxes(ours), boxes(peer)
    n, m = len(a), len(b)
    table = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n - 1, -1, -1):
        for j in range(m - 1, -1, -1):
            table[i][j] = (table[i + 1][j + 1] + 1 if a[i][0] == b[j][0]
                           else max(table[i + 1][j], table[i][j + 1]))
    i = j = 0
    pairs = []
    while i < n and j < m:
        if a[i][0] == b[j][0]:
            pairs.append((a[i][1], b[j][1]))
            i += 1
            j += 1
        elif table[i + 1][j] >= table[i][j + 1]:
            i += 1
        else:
            j += 1
    good = sum(1 for p, q in pairs if iou(p, q) >= 0.5)
    return len(pairs), good / max(len(pairs), 1)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "text":
        sys.stdout.write(text(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
    elif cmd == "accuracy":
        read = lambda p: open(p, encoding="utf-8", errors="replace").read()
        print("%.4f" % accuracy(read(sys.argv[2]), read(sys.argv[3])))
    elif cmd == "boxes":
        read = lambda p: open(p, encoding="utf-8", errors="replace").read()
        count, share = matched_boxes(read(sys.argv[2]), read(sys.argv[3]))
        print("%d %.4f" % (count, share))
