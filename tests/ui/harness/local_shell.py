"""The command palette, used by name."""
from harness.window import wait_until


def palette(driver, app, words, close=False):
    """Opens the command palette, types `words` and returns the titles it lists (then closes it
    again with `close`; else the palette stays open for a click)."""
    driver.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true, bubbles: true}));")
    wait_until("the palette", lambda: app.exists("#palette-input"))
    driver.type("#palette-input", words)
    titles = wait_until("the palette's matches", lambda: driver.run(
        "const input = document.querySelector('#palette-input');"
        "return input && input.value === arguments[0] ? { titles: Array.from(document.querySelectorAll('#palette-list .title'), (t) => t.textContent) } : null;",
        words))["titles"]
    if close:
        driver.run("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true, bubbles: true}));")
        app.wait_gone("#palette-input", "the palette to close")
    return titles
