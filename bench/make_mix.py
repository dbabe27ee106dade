#!/usr/bin/env python3
"""Writes a FIX.4.4 benchmark mix, one message per line: about 40 % execution reports, 25 % new
orders, 25 % market data snapshots with ten entries and 10 % allocations with nested groups.
The output is deterministic (fixed seed), so the committed file can be regenerated:
    bench/make_mix.py > bench/data/FIX44-mix.fix
"""
import random
import sys

SOH = "\x01"
rng = random.Random(44)
SYMBOLS = ["ACME", "BOLT", "CRAN", "DUNE", "EMBR", "FJRD", "GLEN", "HALO"]


def frame(fields):
    body = "".join(f"{tag}={value}{SOH}" for tag, value in fields)
    head = f"8=FIX.4.4{SOH}9={len(body.encode())}{SOH}"
    checksum = sum((head + body).encode()) % 256
    return f"{head}{body}10={checksum:03d}{SOH}"


def header(msg_type, seq):
    return [(35, msg_type), (49, "BROKER1"), (56, "CLIENT7"), (34, seq),
            (52, f"20261213-09:{seq // 60 % 60:02d}:{seq % 60:02d}.{seq % 1000:03d}")]


def price():
    return f"{rng.uniform(10, 500):.2f}"


def execution_report(seq):
    qty = rng.randint(1, 50) * 100
    done = rng.randint(0, qty // 100) * 100
    return header("8", seq) + [
        (37, f"O{seq:08d}"), (11, f"C{seq:08d}"), (17, f"E{seq:08d}"), (150, "F"), (39, "1"),
        (1, "ACC-001"), (55, rng.choice(SYMBOLS)), (48, f"XS{rng.randint(10**9, 10**10 - 1)}"),
        (22, "4"), (54, rng.choice("12")), (38, qty), (40, "2"), (44, price()), (59, "0"),
        (32, 100), (31, price()), (151, qty - done), (14, done), (6, price()),
        (60, f"20261213-09:30:{seq % 60:02d}.000"), (453, 2), (448, "BRKR"), (447, "D"),
        (452, 1), (448, "TRDR7"), (447, "D"), (452, 11), (58, "partial fill")]


def new_order(seq):
    return header("D", seq) + [
        (11, f"C{seq:08d}"), (1, "ACC-002"), (21, "1"), (55, rng.choice(SYMBOLS)),
        (48, f"XS{rng.randint(10**9, 10**10 - 1)}"), (22, "4"), (207, "XLON"),
        (54, rng.choice("12")), (60, f"20261213-09:31:{seq % 60:02d}.000"),
        (38, rng.randint(1, 50) * 100), (40, "2"), (44, price()), (59, "0"), (15, "GBP"),
        (453, 1), (448, "TRDR7"), (447, "D"), (452, 11)]


def market_data(seq):
    fields = header("W", seq) + [(262, f"MD{seq}"), (55, rng.choice(SYMBOLS)), (268, 10)]
    for i in range(10):
        fields += [(269, "0" if i < 5 else "1"), (270, price()), (271, rng.randint(1, 90) * 100),
                   (290, i % 5 + 1)]
    return fields


def allocation(seq):
    fields = header("J", seq) + [
        (70, f"A{seq:08d}"), (71, "0"), (626, "1"), (857, "0"), (54, "1"),
        (55, rng.choice(SYMBOLS)), (53, 3000), (6, price()), (75, "20261213"), (73, 2)]
    for i in range(2):
        fields += [(11, f"C{seq:08d}{i}"), (37, f"O{seq:08d}{i}")]
    fields += [(78, 3)]
    for i in range(3):
        fields += [(79, f"ACC-10{i}"), (80, 1000), (539, 2), (524, "CUST"), (525, "D"),
                   (538, 24), (524, f"DESK{i}"), (525, "D"), (538, 1)]
    return fields


def main():
    kinds = [execution_report] * 40 + [new_order] * 25 + [market_data] * 25 + [allocation] * 10
    order = kinds[:]
    rng.shuffle(order)
    out = sys.stdout
    for seq, kind in enumerate(order, start=1):
        out.write(frame(kind(seq)) + "\n")


if __name__ == "__main__":
    main()
