#!/usr/bin/python3
"""Builds the documentation site.

    build.py OUT_DIR

Every page listed in nav.txt (Markdown, in pages/) becomes OUT_DIR/<name>.html
in the shared template, with the navigation and the style sheet. Links between
pages are written to the Markdown files (installation.md#payload) and come out
as links to the HTML pages; a link to a page or an anchor that does not exist
fails the build, so the site never ships a dead link.
"""
import html
import pathlib
import re
import sys

import markdown

HERE = pathlib.Path(__file__).resolve().parent
EXTENSIONS = ["tables", "fenced_code", "toc", "attr_list", "def_list", "sane_lists"]
LINK = re.compile(r'href="([A-Za-z0-9_-]+)\.md(#[^"]*)?"')
IDS = re.compile(r'\sid="([^"]+)"')


def read_nav():
    """The pages in menu order: (file name, title)."""
    pages = []
    for line in (HERE / "nav.txt").read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, _, title = line.partition("|")
        pages.append((name.strip(), title.strip()))
    return pages


def render(source):
    md = markdown.Markdown(extensions=EXTENSIONS, extension_configs={"toc": {"permalink": False}})
    return md.convert(source)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: build.py OUT_DIR")
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    template = (HERE / "template.html").read_text(encoding="utf-8")
    nav = read_nav()
    known = {name[:-3] for name, _ in nav}

    bodies = {}
    for name, _ in nav:
        bodies[name[:-3]] = render((HERE / "pages" / name).read_text(encoding="utf-8"))
    bodies["404"] = render("# Page not found\n\nThis page does not exist. "
                           "Start again from the [home page](index.md).\n")

    anchors = {page: set(IDS.findall(body)) for page, body in bodies.items()}
    errors = []
    for page, body in bodies.items():
        for target, anchor in LINK.findall(body):
            if target not in known:
                errors.append(f"{page}.md: link to missing page {target}.md")
            elif anchor and anchor[1:] not in anchors[target]:
                errors.append(f"{page}.md: link to missing anchor {target}.md{anchor}")
    if errors:
        sys.exit("\n".join(errors))

    titles = dict((name[:-3], title) for name, title in nav)
    titles["404"] = "Page not found"
    for page, body in bodies.items():
        body = LINK.sub(lambda m: f'href="{m.group(1)}.html{m.group(2) or ""}"', body)
        menu = "\n".join(
            '<li><a href="{0}.html"{1}>{2}</a></li>'.format(
                name[:-3], ' aria-current="page"' if name[:-3] == page else "", html.escape(title))
            for name, title in nav)
        text = (template.replace("{{title}}", html.escape(titles[page]))
                .replace("{{nav}}", menu).replace("{{content}}", body))
        (out / f"{page}.html").write_text(text, encoding="utf-8")
    (out / "style.css").write_bytes((HERE / "style.css").read_bytes())


if __name__ == "__main__":
    main()
