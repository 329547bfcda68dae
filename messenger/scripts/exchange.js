// Completes a desktop sign-in: on the probe page that the grant was made for, and only there,
// posts the grant and its verifier to the site's exchange action, so that the site signs this
// web view in. The Messenger fills in the placeholders before it runs the script.
(function () {
  "use strict";
  var expected = new URL(%%QV_EXPECTED%%);
  var fields = %%QV_FIELDS%%;
  if (window.top !== window) return;
  var here = new URL(window.location.href);
  if (here.protocol !== "https:" || here.origin !== expected.origin ||
      here.pathname !== expected.pathname || here.username !== "" || here.password !== "" ||
      window.location.href.indexOf("#") >= 0) {
    return;
  }
  var want = expected.searchParams;
  var have = here.searchParams;
  var count = 0;
  have.forEach(function () { count++; });
  var wanted = 0;
  var same = true;
  want.forEach(function (value, key) {
    wanted++;
    var got = have.getAll(key);
    if (want.getAll(key).length !== 1 || got.length !== 1 || got[0] !== value) same = false;
  });
  if (!same || count !== wanted || !document.body) return;
  var form = document.createElement("form");
  form.method = "post";
  form.action = new URL("/wp-admin/admin-post.php", expected.origin).href;
  form.enctype = "application/x-www-form-urlencoded";
  form.target = "_self";
  Object.keys(fields).forEach(function (name) {
    var input = document.createElement("input");
    input.type = "hidden";
    input.name = name;
    input.value = fields[name];
    form.appendChild(input);
  });
  document.body.appendChild(form);
  // The prototype's own submit: a field named "submit" cannot stand in for it.
  HTMLFormElement.prototype.submit.call(form);
})();
