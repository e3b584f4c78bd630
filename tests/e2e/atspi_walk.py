#!/usr/bin/python3
"""Reads the running program's accessibility tree through AT-SPI, as Orca does.

  atspi_walk.py STAGE PID OUT_DIR [TEXT...]

Finds the application with process id PID on the accessibility bus, writes its tree of shown
nodes to OUT_DIR/tree-STAGE.txt and checks what a screen reader would hear at that stage of
the end-to-end scenario. Each fault is printed on its own line ("FAULT: ..."); the exit status
is 0 when there is none, 1 when there are faults, 2 when the application cannot be found.
Stage "listen" instead waits for the events that tell a reader an answer has ended and the
credits changed, after writing OUT_DIR/listening.
"""
import os
import re
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

INTERACTIVE = {
    "push button", "toggle button", "check box", "radio button", "combo box", "text",
    "password text", "entry", "list item", "list", "scroll bar", "link", "spin button",
    "page tab", "menu item",
}
FINISHED = "Pellora AI has finished answering."

faults = []


def fault(text):
    faults.append(text)


def safe(call, default=None):
    """An AT-SPI call, or `default` when the object went away or does not answer it."""
    try:
        return call()
    except GLib.Error:
        return default


def states(node):
    return node.get_state_set()


def showing(node):
    s = safe(lambda: states(node))
    return s is not None and s.contains(Atspi.StateType.SHOWING) and \
        s.contains(Atspi.StateType.VISIBLE)


def labels(node):
    names = []
    for relation in safe(node.get_relation_set, []) or []:
        if relation.get_relation_type() != Atspi.RelationType.LABELLED_BY:
            continue
        for i in range(relation.get_n_targets()):
            names.append(relation.get_target(i).get_name() or "")
    return names


def actions(node):
    """(name, shown name, key binding) of each action the node offers."""
    action = safe(node.get_action_iface)
    if action is None:
        return []
    found = []
    for i in range(safe(action.get_n_actions, 0)):
        name = safe(lambda: action.get_action_name(i), "") or ""
        shown = safe(lambda: action.get_localized_name(i), "") or name
        found.append((name, shown, safe(lambda: action.get_key_binding(i), "") or ""))
    return found


def children(node):
    kids = []
    for i in range(safe(node.get_child_count, 0)):
        try:
            child = node.get_child_at_index(i)
        except GLib.Error:
            continue
        if child is not None:
            kids.append(child)
    return kids


def shown_nodes(node, depth=0):
    """Every shown node under node (itself included), with its depth."""
    if depth > 60 or not showing(node):
        return
    yield node, depth
    for child in children(node):
        yield from shown_nodes(child, depth + 1)


def heard(node):
    """What a reader calls the node: a combo box by its label, anything else by its name or label."""
    if node.get_role_name() == "combo box":
        return " ".join(labels(node))
    name = node.get_name() or ""
    return name if re.search(r"\w", name) else " ".join(labels(node))


def line(node, depth):
    text = "  " * depth + node.get_role_name() + ' "' + (node.get_name() or "") + '"'
    if node.get_description():
        text += " description=\"" + node.get_description() + '"'
    if labels(node):
        text += " labelled-by=" + "|".join(labels(node))
    acts = [a[1] or a[0] for a in actions(node)]
    if acts:
        text += " actions=" + ",".join(acts)
    keys = [a[2] for a in actions(node) if a[2]]
    if keys:
        text += " keys=" + ",".join(keys)
    return text


def dump(node, path):
    with open(path, "w", encoding="utf-8") as out:
        for n, depth in shown_nodes(node):
            out.write(line(n, depth) + "\n")


def find_app(pid):
    desktop = Atspi.get_desktop(0)
    deadline = time.time() + 20
    while time.time() < deadline:
        for app in children(desktop):
            try:
                if app.get_process_id() == pid:
                    return app
            except GLib.Error:
                pass
        time.sleep(0.2)
    return None


def all_shown(app):
    found = []
    for window in children(app):
        found.extend(shown_nodes(window))
    return [n for n, _ in found]


def check_named(nodes, where):
    checked = 0
    for node in nodes:
        role = node.get_role_name()
        if role not in INTERACTIVE:
            continue
        checked += 1
        if role == "combo box" and not labels(node):
            fault(f"{where}: combo box \"{node.get_name()}\" has no label")
        elif not re.search(r"\w", heard(node)):
            fault(f"{where}: {role} without a name")
    if checked == 0:
        fault(f"{where}: no controls at all in the tree")


def named(nodes, pattern, role=None):
    return [n for n in nodes if re.fullmatch(pattern, n.get_name() or "")
            and (role is None or n.get_role_name() == role)]


def expect_node(nodes, pattern, what, role=None):
    found = named(nodes, pattern, role)
    if not found:
        fault(f"nothing reads as {what} (/{pattern}/)")
    return found


def check_main(nodes, texts, out_dir):
    title = texts[0] if texts else ""
    expect_node(nodes, re.escape("Chat title: " + title), "the open chat's title", "label")
    expect_node(nodes, r"Credit balance: [0-9][0-9,]*\.[0-9]{2} Credits", "the credits",
                        "label")
    for combo, label in (("model", "Model"), ("response length", "Response length")):
        if not any(n.get_role_name() == "combo box" and label in labels(n) for n in nodes):
            fault(f"the {combo} combo box is not labelled \"{label}\"")
    # (Scroll bars are named wherever they show: check_named covers them.)
    expect_node(nodes, "Answer from Pellora AI", "an answer card")
    expect_node(nodes, "Your message", "a message of the user's")
    lists = named(nodes, "Chats", "list")
    if not lists:
        fault("no chat list named \"Chats\"")
        return
    rows = [n for n in children(lists[0]) if n.get_role_name() == "list item"]
    if not rows:
        fault("the chat list has no rows in the tree")
    for row in rows:
        name = row.get_name() or ""
        if not re.search(r"\w", name):
            fault("a chat row without a name")
        buttons = [c for c in children(row) if c.get_role_name() == "push button"
                   and (c.get_name() or "") == "Options for " + name]
        menu_action = any((a[1] or a[0]) == "Options" or a[0].lower() == "showmenu"
                          for a in actions(row))
        if not buttons and not menu_action:
            fault(f"the options of chat row \"{name}\" cannot be reached")
        # Hit-testing at the button, as a reader following the pointer does.
        for button in buttons:
            box = button.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
            x, y = box.x + box.width // 2, box.y + box.height // 2
            inner = row.get_component_iface().get_accessible_at_point(x, y, Atspi.CoordType.SCREEN)
            if inner is None or (inner.get_name() or "") != button.get_name():
                fault(f"hit-testing at \"{button.get_name()}\" ends at "
                      f"\"{inner.get_name() if inner else None}\"")
    copies = [n.get_description() for n in nodes
              if n.get_role_name() == "push button" and n.get_name() == "Copy"]
    if len(copies) != len(set(copies)):
        fault("two Copy buttons read the same: " + " | ".join(copies))
    if rows:
        dump(rows[0], os.path.join(out_dir, "chat-row.txt"))
    # The top bar: the panel that holds the combo boxes.
    combos = [n for n in nodes if n.get_role_name() == "combo box"]
    if combos:
        dump(combos[0].get_parent(), os.path.join(out_dir, "top-bar.txt"))


def check_stage(stage, app, texts, out_dir):
    nodes = all_shown(app)
    check_named(nodes, stage)
    if stage == "question":
        expect_node(nodes, r"Clarifying question .*", "the question card")
        expect_node(nodes, "Your message", "the request")
    elif stage == "final":
        expect_node(nodes, "Recap of the clarifying question", "the recap card")
        expect_node(nodes, "Your answer to the clarifying question", "the answer card")
        expect_node(nodes, "Your duvizired prompt is ready", "the final prompt card")
    elif stage == "main":
        check_main(nodes, texts, out_dir)
    elif stage == "settings":
        expect_node(nodes, r"[0-9][0-9,]*\.[0-9]{2} Pellora Credits", "the balance", "label")


def listen(out_dir, timeout_s=30):
    seen = {"finished": False, "credits": False}

    def on_event(event):
        # Qt's bridge sends the changed object; what it now says is read from it, as Orca does.
        source = event.source
        if event.type.endswith("accessible-description"):
            text = safe(source.get_description, "") or ""
        else:
            text = safe(source.get_name, "") or ""
        if os.environ.get("PELLORA_ATSPI_DEBUG"):
            print("EVENT", event.type, repr(text), flush=True)
        if event.type.endswith("accessible-description") and text == FINISHED:
            seen["finished"] = True
        if event.type.endswith("accessible-name") and text.startswith("Credit balance: "):
            seen["credits"] = True
        if all(seen.values()):
            Atspi.event_quit()

    listener = Atspi.EventListener.new(on_event)
    listener.register("object:property-change:accessible-description")
    listener.register("object:property-change:accessible-name")
    with open(os.path.join(out_dir, "listening"), "w", encoding="utf-8") as ready:
        ready.write("1\n")
    GLib.timeout_add(timeout_s * 1000, lambda: (Atspi.event_quit(), False)[1])
    Atspi.event_main()
    if not seen["finished"]:
        fault("the end of the answer was not announced (no description \"" + FINISHED + "\")")
    if not seen["credits"]:
        fault("the change of credits was not sent as a change of the badge's name")


def main():
    stage, pid, out_dir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    texts = sys.argv[4:]
    Atspi.init()
    if stage == "listen":
        listen(out_dir)
    else:
        app = find_app(pid)
        if app is None:
            print(f"FAULT: no application with process id {pid} on the accessibility bus")
            return 2
        check_stage(stage, app, texts, out_dir)
        dump_path = os.path.join(out_dir, f"tree-{stage}.txt")
        with open(dump_path, "w", encoding="utf-8") as out:
            for window in children(app):
                for n, depth in shown_nodes(window):
                    out.write(line(n, depth) + "\n")
    for text in faults:
        print("FAULT: " + text)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
