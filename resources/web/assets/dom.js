// Small helpers for building the page's views without markup strings.

export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) {
    node.className = className;
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

export function button(text, onClick, className = "kt-button") {
  const node = element("button", className, text);
  node.type = "button";
  node.addEventListener("click", onClick);
  return node;
}

// A labelled <select> whose options are [value, label] pairs.
export function select(labelText, options, onChange) {
  const label = element("label", "kt-field");
  label.append(element("span", "kt-field__label", labelText));
  const input = element("select", "kt-select");
  for (const [value, text] of options) {
    const option = element("option", "", text);
    option.value = value;
    input.append(option);
  }
  input.addEventListener("change", () => onChange(input.value));
  label.append(input);
  return { label, input };
}

export function checkbox(labelText, onChange) {
  const label = element("label", "kt-check");
  const input = element("input");
  input.type = "checkbox";
  input.addEventListener("change", () => onChange(input.checked));
  label.append(input, element("span", "", labelText));
  return { label, input };
}
