// Saved as "htmlment.js.js": "com" in a name becomes "html".
document.title = "comments";
