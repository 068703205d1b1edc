#!/usr/bin/python3
"""Reads the desktop app through AT-SPI, as a screen reader does, and checks what it is told.

Drives the running app by AT-SPI actions only: opens the configuration window, toggles the
secret key's reveal button, closes it, presses "开始使用", then reads the queue's rows (the files
given on the command line). A row name given ending in "…" is read as a prefix: the row of a
package with pre-flight findings reads as its file name followed by them. Exits 1 with the
missing names listed, 0 when all are read."""
import sys
import time

import pyatspi

TIMEOUT_S = 60


def plumex():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and (app.name or "").lower() == "plumex":
            return app
    return None


def nodes(node):
    if node is None:
        return
    yield node
    for i in range(node.childCount):
        yield from nodes(node.getChildAtIndex(i))


def named(node, name):
    if name.endswith("…"):
        return (node.name or "").startswith(name[:-1])
    return node.name == name


def find(role, name):
    """The first showing node of the role and name, waiting for it to appear."""
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        for node in nodes(plumex()):
            try:
                showing = node.getState().contains(pyatspi.STATE_SHOWING)
                if node.getRoleName() == role and named(node, name) and showing:
                    return node
            except Exception:  # a node that went away while walking
                continue
        time.sleep(0.2)
    return None


def press(node):
    node.queryAction().doAction(0)


failures = []


def expect(role, name):
    node = find(role, name)
    if node is None:
        failures.append(f"{role} {name!r}")
    return node


def main(files):
    configure = expect("push button", "配置")
    if configure is None:
        print("no 配置 button: is the app on the AT-SPI bus?", file=sys.stderr)
        return 1
    press(configure)
    expect("dialog", "存储配置")
    expect("password text", "SecretKey")
    reveal = expect("check box", "显示密钥")
    if reveal is not None:
        press(reveal)
        shown = expect("check box", "隐藏密钥")
        if shown is not None and not shown.getState().contains(pyatspi.STATE_CHECKED):
            failures.append("the reveal toggle is not checked after a press")
        expect("text", "SecretKey")
    cancel = expect("push button", "取消")
    if cancel is not None:
        press(cancel)

    start = expect("push button", "开始使用")
    if start is not None:
        press(start)
    expect("push button", "添加安装包…")
    expect("table", "待上传")
    for name in files:
        expect("table cell", name)
    expect("table", "本次已发布")
    expect("push button", "开始上传")
    expect("progress bar", "上传进度")

    for failure in failures:
        print(f"not read: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
