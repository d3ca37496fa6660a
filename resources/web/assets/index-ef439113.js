// The workbench shell view: mounts on #root and shows the product and its
// opening status until the workbench takes over.

const STATUS_OPENING = "正在打开工作台";

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) {
    node.className = className;
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

function brandMark(src, className) {
  const image = element("img", `kt-mark ${className}`);
  image.src = src;
  image.alt = "";
  image.width = 72;
  image.height = 72;
  image.decoding = "async";
  return image;
}

function mount(root) {
  const shell = element("main", "kt-shell");
  shell.setAttribute("aria-busy", "true");

  const brand = element("div", "kt-brand");
  brand.append(
    brandMark("/brand/kestrune-mark.svg", "kt-mark--light"),
    brandMark("/brand/kestrune-mark-dark.svg", "kt-mark--dark"),
  );

  const title = element("h1", "kt-title", "Kestrune");
  const subtitle = element("p", "kt-subtitle", "研究工作台");
  const status = element("p", "kt-status", STATUS_OPENING);
  status.setAttribute("role", "status");
  status.setAttribute("aria-live", "polite");

  shell.append(brand, title, subtitle, status);
  root.replaceChildren(shell);
}

const root = document.getElementById("root");
if (root) {
  mount(root);
}
